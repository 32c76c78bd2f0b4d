/*
 * Presents a QTableView with a marked check column to assistive technology, so that checkable
 * cells in that column read and act as check boxes. The mark is a dynamic property on the view:
 * mark_check_column sets it, and check_table_accessible, called from the accessibility factory,
 * makes an interface only for a view that carries it. That table interface makes a child when its
 * number is first asked for, registers it with QAccessible and keeps its id. Children hold a place
 * rather than content, and a change of rows or columns discards them, because the numbering
 * depends on the column count.
 */
#include "ui/check_table_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>
#include <utility>

namespace tolvane {

namespace {

constexpr const char *kCheckColumn = "tolvane_check_column";

// Gives -1 for a view without the property. No real column has that number, so is_check() then
// matches no cell and the factory passes the view over.
int check_column_of(const QTableView *view)
{
    const QVariant column = view->property(kCheckColumn);
    return column.isValid() ? column.toInt() : -1;
}

// One child of the table: a cell, a header cell or the corner, found by its place. Its
// texts and states are read from the view each time, so a refill of the rows shows at once.
class TableChildAccessible : public QAccessibleInterface,
                             public QAccessibleTableCellInterface,
                             public QAccessibleActionInterface {
public:
    enum class Kind { Cell, ColumnHeader, RowHeader, Corner };

    TableChildAccessible(QTableView *view, Kind kind, int row, int column)
        : _view(view)
        , _kind(kind)
        , _row(row)
        , _column(column)
    {
    }

    // A child can outlive its row or column, so the place is compared with the model's present
    // size on each call. Just the upper bounds are tested, and just for the coordinate its kind
    // uses: a column header carries row -1, which says nothing about its validity.
    bool isValid() const override
    {
        if (!_view || !_view->model())
            return false;
        const QAbstractItemModel *model = _view->model();
        switch (_kind) {
        case Kind::Cell:
            return _row < model->rowCount(_view->rootIndex()) && _column < model->columnCount(_view->rootIndex());
        case Kind::ColumnHeader:
            return _column < model->columnCount(_view->rootIndex());
        case Kind::RowHeader:
            return _row < model->rowCount(_view->rootIndex());
        case Kind::Corner:
            return true;
        }
        return false;
    }
    // The child has no QObject behind it; it is reached through parent() and the table's numbering
    // instead.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return table() ? table()->window() : nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return table(); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text kind) const override
    {
        if (!isValid() || (kind != QAccessible::Name && kind != QAccessible::Description))
            return {};
        switch (_kind) {
        case Kind::Cell: {
            if (kind == QAccessible::Description)
                return index().data(Qt::AccessibleDescriptionRole).toString();
            // The model's accessible text wins over the displayed one, so a cell can be given a
            // spoken name that differs from what it shows.
            const QString named = index().data(Qt::AccessibleTextRole).toString();
            return named.isEmpty() ? index().data(Qt::DisplayRole).toString() : named;
        }
        case Kind::ColumnHeader:
            return kind == QAccessible::Name ? _view->model()->headerData(_column, Qt::Horizontal).toString()
                                             : QString();
        case Kind::RowHeader:
            return kind == QAccessible::Name ? _view->model()->headerData(_row, Qt::Vertical).toString() : QString();
        case Kind::Corner:
            return {};
        }
        return {};
    }
    void setText(QAccessible::Text, const QString &) override { }

    QRect rect() const override
    {
        const auto [area, local] = place();
        // Assistive technology works in screen coordinates, while place() answers in those of the
        // viewport or header. The corner has no area and so gets an empty rectangle.
        return area ? QRect(area->mapToGlobal(local.topLeft()), local.size()) : QRect();
    }

    QAccessible::Role role() const override
    {
        switch (_kind) {
        case Kind::Cell:
            return is_check() ? QAccessible::CheckBox : QAccessible::Cell;
        case Kind::ColumnHeader:
            return QAccessible::ColumnHeader;
        case Kind::RowHeader:
            return QAccessible::RowHeader;
        case Kind::Corner:
            return QAccessible::Pane;
        }
        return QAccessible::Cell;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid())
            return s;
        const auto [area, local] = place();
        // A cell scrolled out of view counts as invisible too: in a viewport 200 pixels high, a
        // row whose rectangle starts at y = 240 does not intersect it. This runs before the return
        // for headers, so they get the same test against their own header widget.
        s.invisible = !area || !area->isVisible() || !area->rect().intersects(local);
        s.offscreen = s.invisible;
        if (_kind != Kind::Cell)
            return s;
        const QModelIndex cell = index();
        const Qt::ItemFlags flags = cell.flags();
        s.disabled = !(flags & Qt::ItemIsEnabled);
        s.focusable = true;
        // Keyboard focus stays on the view as a whole; the cell that has it is the current index,
        // and only while the view itself is focused.
        s.focused = _view->hasFocus() && _view->currentIndex() == cell;
        if (_view->selectionMode() != QAbstractItemView::NoSelection && (flags & Qt::ItemIsSelectable)) {
            s.selectable = true;
            s.selected = isSelected();
            s.multiSelectable = _view->selectionMode() == QAbstractItemView::MultiSelection
                || _view->selectionMode() == QAbstractItemView::ExtendedSelection;
        }
        if (flags & Qt::ItemIsUserCheckable) {
            s.checkable = true;
            const auto check = cell.data(Qt::CheckStateRole).value<Qt::CheckState>();
            s.checked = check == Qt::Checked;
            s.checkStateMixed = check == Qt::PartiallyChecked;
        }
        s.editable = bool(flags & Qt::ItemIsEditable);
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface *>(this);
        // Headers and the corner offer no actions, in line with doAction(), which ignores anything
        // but a cell.
        if (type == QAccessible::ActionInterface && _kind == Kind::Cell)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    // The table cell.
    bool isSelected() const override
    {
        return _kind == Kind::Cell && _view && _view->selectionModel() && _view->selectionModel()->isSelected(index());
    }
    QList<QAccessibleInterface *> columnHeaderCells() const override
    {
        // Column headers follow the corner, which is number 0, so the header of column 2 is child
        // 3.
        QAccessibleInterface *header = table() ? table()->child(_column + 1) : nullptr;
        return header ? QList<QAccessibleInterface *> { header } : QList<QAccessibleInterface *> {};
    }
    QList<QAccessibleInterface *> rowHeaderCells() const override
    {
        // Each line of the numbering is one longer than the column count, because of the row
        // header. With 3 columns, the header of row 1 is child (1 + 1) * 4 = 8. The model is
        // tested first because column_count() uses it unchecked.
        QAccessibleInterface *header
            = table() && _view && _view->model() ? table()->child((_row + 1) * (column_count() + 1)) : nullptr;
        return header ? QList<QAccessibleInterface *> { header } : QList<QAccessibleInterface *> {};
    }
    int columnIndex() const override { return _column; }
    int rowIndex() const override { return _row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override
    {
        // Asks QAccessible for the view's interface rather than storing a pointer to it, so a
        // table interface that has been dropped and made again is still found.
        return _view ? QAccessible::queryAccessibleInterface(_view.data()) : nullptr;
    }

    // Actions: a check cell is ticked, any other cell is selected or let go, as Qt's are.
    QStringList actionNames() const override
    {
        if (is_check())
            return { toggleAction(), setFocusAction() };
        return { toggleAction() };
    }
    void doAction(const QString &action) override
    {
        if (!isValid() || _kind != Kind::Cell)
            return;
        const QModelIndex cell = index();
        if (action == setFocusAction()) {
            _view->setFocus(Qt::OtherFocusReason);
            _view->setCurrentIndex(cell);
        } else if (action == toggleAction() && is_check()) {
            // This path does not go through the view's own input handling, so the enabled flag has
            // to be tested here.
            if (!(cell.flags() & Qt::ItemIsEnabled))
                return;
            // Through the model, as the mouse and the space bar do: the page hears of it there.
            const bool checked = cell.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
            // Only a fully checked cell is cleared; an unchecked or partially checked one becomes
            // checked.
            _view->model()->setData(cell, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
        } else if (action == toggleAction() && _view->selectionModel()) {
            // The Rows flag widens the toggle from this cell to its whole row.
            _view->selectionModel()->select(cell, QItemSelectionModel::Toggle | QItemSelectionModel::Rows);
        }
    }
    QStringList keyBindingsForAction(const QString &action) const override
    {
        return is_check() && action == toggleAction() ? QStringList { QStringLiteral("Space") } : QStringList {};
    }

private:
    // The widget the child is drawn in, and where in it.
    std::pair<QWidget *, QRect> place() const
    {
        if (!isValid())
            return {};
        QHeaderView *top = _view->horizontalHeader();
        QHeaderView *side = _view->verticalHeader();
        switch (_kind) {
        case Kind::Cell:
            return { _view->viewport(), _view->visualRect(index()) };
        case Kind::ColumnHeader:
            // The section position already allows for horizontal scrolling, so the rectangle moves
            // with the header as it is drawn.
            return { top, QRect(top->sectionViewportPosition(_column), 0, top->sectionSize(_column), top->height()) };
        case Kind::RowHeader:
            return { side, QRect(0, side->sectionViewportPosition(_row), side->width(), side->sectionSize(_row)) };
        case Kind::Corner:
            break;
        }
        return {};
    }
    QModelIndex index() const
    {
        // Meant for cells: headers and the corner have -1 as row or column, so callers test the
        // kind first.
        return _view && _view->model() ? _view->model()->index(_row, _column, _view->rootIndex()) : QModelIndex();
    }
    int column_count() const { return _view->model()->columnCount(_view->rootIndex()); }
    bool is_check() const
    {
        // The column alone is not enough: a cell in the marked column that the model does not make
        // user-checkable stays a plain cell. The kind is tested first so that index() is only
        // asked for a cell.
        return _kind == Kind::Cell && isValid() && _column == check_column_of(_view)
            && (index().flags() & Qt::ItemIsUserCheckable);
    }

    // Becomes null when the view is destroyed, which isValid() then reports instead of reaching a
    // dead widget.
    QPointer<QTableView> _view;
    Kind _kind;
    // -1 where the kind has no such coordinate: the row of a column header, the column of a row
    // header, both for the corner.
    int _row;
    int _column;
};

// The table: its children are numbered as Qt numbers a table view's (the corner, the
// column headers, then each row after its row header), which its focus events name.
class CheckTableAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit CheckTableAccessible(QTableView *view)
        : QAccessibleWidget(view, QAccessible::Table)
    {
    }
    // The children are registered with QAccessible separately from the table, so they have to be
    // removed along with it.
    ~CheckTableAccessible() override { forget_children(); }

    QTableView *view() const { return static_cast<QTableView *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The extra row and column stand for the headers: 2 rows and 3 columns give 3 * 4 = 12
    // children. A table with columns but no rows still has its corner and column headers.
    int childCount() const override { return view()->model() ? (rowCount() + 1) * (columnCount() + 1) : 0; }
    QAccessibleInterface *child(int logical) const override
    {
        if (logical < 0 || logical >= childCount())
            return nullptr;
        // Handing back the child made earlier keeps its identity stable: a reader that holds a
        // cell's id meets the same interface on the next request.
        if (const auto id = _children.constFind(logical); id != _children.constEnd())
            return QAccessible::accessibleInterface(*id);
        // With 3 columns the width is 4. Number 6 gives row 6 / 4 - 1 = 0 and column 6 % 4 - 1 =
        // 1, a cell; 4 gives row 0 and column -1, that row's header; 2 gives row -1 and column 1,
        // a column header; 0 gives -1 for both, the corner.
        const int width = columnCount() + 1;
        const int row = logical / width - 1;
        const int column = logical % width - 1;
        using Kind = TableChildAccessible::Kind;
        const Kind kind = row < 0 ? (column < 0 ? Kind::Corner : Kind::ColumnHeader)
            : column < 0          ? Kind::RowHeader
                                  : Kind::Cell;
        auto *made = new TableChildAccessible(view(), kind, row, column);
        // Registration hands the interface to QAccessible and yields the id that forget_children()
        // later needs to delete it.
        _children.insert(logical, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        const QAccessible::Id id = QAccessible::uniqueId(const_cast<QAccessibleInterface *>(child));
        // The hash maps numbers to ids, so the reverse lookup walks through it; it covers the
        // children made since the last forget_children().
        for (auto it = _children.cbegin(); it != _children.cend(); ++it) {
            if (*it == id)
                return it.key();
        }
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The point comes in screen coordinates, but indexAt() expects those of the viewport.
        // Where no cell lies under it, such as below the last row, the answer is null.
        const QPoint inside = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex at = view()->indexAt(inside);
        return at.isValid() ? cellAt(at.row(), at.column()) : nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? cellAt(current.row(), current.column()) : nullptr;
    }

    // The table.
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QString columnDescription(int column) const override
    {
        return view()->model() ? view()->model()->headerData(column, Qt::Horizontal).toString() : QString();
    }
    QString rowDescription(int row) const override
    {
        return view()->model() ? view()->model()->headerData(row, Qt::Vertical).toString() : QString();
    }
    int columnCount() const override { return view()->model() ? view()->model()->columnCount(view()->rootIndex()) : 0; }
    int rowCount() const override { return view()->model() ? view()->model()->rowCount(view()->rootIndex()) : 0; }
    int selectedCellCount() const override { return int(selected_indexes().size()); }
    int selectedColumnCount() const override { return int(selectedColumns().size()); }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> cells;
        for (const QModelIndex &index : selected_indexes())
            cells << cellAt(index.row(), index.column());
        return cells;
    }
    QList<int> selectedColumns() const override { return selected_lines(false); }
    QList<int> selectedRows() const override { return selected_lines(true); }
    bool isColumnSelected(int column) const override
    {
        return view()->selectionModel() && view()->selectionModel()->isColumnSelected(column, view()->rootIndex());
    }
    bool isRowSelected(int row) const override
    {
        return view()->selectionModel() && view()->selectionModel()->isRowSelected(row, view()->rootIndex());
    }
    bool selectRow(int row) override { return select(row, -1, QItemSelectionModel::Select); }
    bool selectColumn(int column) override { return select(-1, column, QItemSelectionModel::Select); }
    bool unselectRow(int row) override { return select(row, -1, QItemSelectionModel::Deselect); }
    bool unselectColumn(int column) override { return select(-1, column, QItemSelectionModel::Deselect); }
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        // Without the bounds test a column too far would silently name another child: with 3
        // columns, row 0 and column 3 give 1 * 4 + 3 + 1 = 8, the header of row 1.
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
            return nullptr;
        // The inverse of the division in child(): with 3 columns, row 1 and column 2 give 2 * 4 +
        // 2 + 1 = 11, which child() turns back into row 1 and column 2.
        return child((row + 1) * (columnCount() + 1) + column + 1);
    }
    void modelChange(QAccessibleTableModelChangeEvent *event) override
    {
        // Changed data is read afresh; rows or columns that came or went renumber the children.
        if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged)
            forget_children();
    }

private:
    // The rows (or the columns) selected whole.
    QList<int> selected_lines(bool rows) const
    {
        QList<int> lines;
        if (const QItemSelectionModel *selection = view()->selectionModel()) {
            // Each whole row is returned once, by its index in column 0, and each whole column by
            // its index in row 0, so no line is listed twice.
            for (const QModelIndex &index : rows ? selection->selectedRows(0) : selection->selectedColumns(0))
                lines << (rows ? index.row() : index.column());
        }
        return lines;
    }
    QModelIndexList selected_indexes() const
    {
        return view()->selectionModel() ? view()->selectionModel()->selectedIndexes() : QModelIndexList {};
    }
    // Selects or deselects one whole line. The coordinate passed as -1 is the one the line runs
    // along: selectColumn(2) arrives as row -1 and column 2.
    bool select(int row, int column, QItemSelectionModel::SelectionFlag how)
    {
        QAbstractItemModel *model = view()->model();
        if (!model || !view()->selectionModel() || view()->selectionMode() == QAbstractItemView::NoSelection)
            return false;
        // The -1 becomes 0 to get a real cell to start from, which the Rows or Columns flag then
        // widens to the line. In an empty table there is no such cell, and the call answers false.
        const QModelIndex index = model->index(std::max(row, 0), std::max(column, 0), view()->rootIndex());
        if (!index.isValid())
            return false;
        view()->selectionModel()->select(
            index, how | (row >= 0 ? QItemSelectionModel::Rows : QItemSelectionModel::Columns));
        return true;
    }
    void forget_children() const
    {
        // The hash is emptied before the first deletion, so a lookup made while the interfaces go
        // away cannot find an id that is already deleted. It is mutable because child() fills it
        // from a const method.
        const QHash<int, QAccessible::Id> children = std::exchange(_children, {});
        for (const QAccessible::Id id : children)
            QAccessible::deleteAccessibleInterface(id);
    }

    mutable QHash<int, QAccessible::Id> _children;
};

}  // namespace

void mark_check_column(QTableView *table, int column)
{
    // The property has to be set before the query below, since that query may itself call the
    // factory, which passes over an unmarked view. Marking again with another column keeps the
    // existing interface, as the column is read from the property on each use.
    table->setProperty(kCheckColumn, column);
    // An interface made before the mark (Qt makes one for any change event, a new name
    // included) is dropped, so the next question makes this one.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(table);
        made && !dynamic_cast<CheckTableAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

// Null tells QAccessible that this factory has no interface for the object, which leaves an
// unmarked table to Qt's own. A new interface passes to QAccessible, which keeps and deletes it.
QAccessibleInterface *check_table_accessible(QObject *object)
{
    auto *view = qobject_cast<QTableView *>(object);
    if (!view || check_column_of(view) < 0)
        return nullptr;
    return new CheckTableAccessible(view);
}

}  // namespace tolvane
