#pragma once

class QAccessibleInterface;
class QObject;
class QTableView;

namespace tolvane {

// A table whose `column` holds check boxes (Qt::ItemIsUserCheckable cells): a screen
// reader meets those cells as check boxes whose Toggle action ticks the box, as a click
// does. Qt's own table cells are cells whose Toggle changes the selection.
void mark_check_column(QTableView *table, int column);

// The interface for a table marked so, or none for any other object.
QAccessibleInterface *check_table_accessible(QObject *object);

}  // namespace tolvane
