/*
 * Shows the stored scan history as a table, one row per entry, with a button that empties it after
 * a question. The store is the only source: _refresh_history_table rereads it and rewrites the
 * rows when the page is built, when a scan is recorded and after clearing. The small field readers
 * turn missing or wrongly typed values into empty ones, so a damaged entry costs its own cells and
 * not the page.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/page_parts.h"
#include "utils/config.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// A field of another type is treated like a missing one, since get<std::string> would throw on it.
QString text_field(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// Keeps "no number" apart from zero, so the caller can leave a cell blank instead of showing 0. A
// fraction is cut toward zero: 12.9 becomes 12.
std::optional<qint64> number_field(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_number())
        return std::nullopt;
    return it->is_number_integer() ? it->get<qint64>() : static_cast<qint64>(it->get<double>());
}

// The flags leave out editing. The table takes ownership of the item when it is passed to setItem.
QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}
}  // namespace

QWidget *MainWindow::_create_history_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("history_title")));

    _history_ui.history_table = new QTableWidget(0, 5, content);
    set_accessible_name(_history_ui.history_table, t(QStringLiteral("history_title")));
    // Borrows the text of the scan page's counter for the header: with an empty count, a text like
    // "Files scanned: 12" shrinks to "Files scanned: ", and removing the colon and space leaves
    // the bare title.
    const QString files_header = t(QStringLiteral("scan_files_scanned"),
        { { QStringLiteral("count"),
            QString() } }).remove(QStringLiteral(": "));
    _history_ui.history_table->setHorizontalHeaderLabels(
        { t(QStringLiteral("history_date")), t(QStringLiteral("history_type")), files_header,
            t(QStringLiteral("history_threats")), t(QStringLiteral("history_duration")) });
    // Sets all columns at once, so it has to come before the loop that gives the figure columns
    // their own mode.
    _history_ui.history_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // The figures' headers are longer than their figures in some languages: those
    // columns take their header's width, date and type share the rest.
    for (int column : { 2, 3, 4 })
        _history_ui.history_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    _history_ui.history_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _history_ui.history_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table (the arrows move between cells), so the page's buttons are reached.
    _history_ui.history_table->setTabKeyNavigation(false);
    content_layout->addWidget(_history_ui.history_table);

    auto *clear_button = _history_ui.clear_history_btn = new QPushButton(t(QStringLiteral("history_clear")), content);
    clear_button->setObjectName(QStringLiteral("dangerButton"));
    connect(clear_button, &QPushButton::clicked, this, [this] { _clear_history(); });
    content_layout->addWidget(clear_button);

    // Pages are built when first needed, so scans recorded before that are picked up here and
    // later ones through the signal.
    _refresh_history_table();
    connect(this, &MainWindow::scan_recorded, page, [this] { _refresh_history_table(); });
    return page;
}

void MainWindow::_refresh_history_table()
{
    const json history = config.get_scan_history();
    const int rows = history.is_array() ? static_cast<int>(history.size()) : 0;
    // Shrinking drops the surplus rows with their items, and setItem below replaces what the
    // remaining rows held. A history that is not an array gives an empty table.
    _history_ui.history_table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        const json &entry = history[static_cast<size_t>(row)];
        if (!entry.is_object()) {
            // An entry that is not an object keeps its row, but blank cells are set so that
            // nothing from an earlier refresh stays in it.
            for (int column = 0; column < 5; ++column)
                _history_ui.history_table->setItem(row, column, cell({}));
            continue;
        }
        const QString stored_date = text_field(entry, "date");
        const QString date = format_display_date(stored_date);
        auto count_text = [&](const char *name) {
            const std::optional<qint64> value = number_field(entry, name);
            return value ? QString::number(*value) : QString();
        };
        // A date that cannot be formatted is shown as it was stored rather than lost.
        _history_ui.history_table->setItem(row, 0, cell(date.isEmpty() ? stored_date : date));
        // A stopped or failed scan is marked, so it never reads as a complete one.
        QString type = display_stored_value(text_field(entry, "type"));
        // A missing or different value leaves the type unmarked, as for a completed scan.
        const QString end = text_field(entry, "end");
        if (end == QLatin1String("stopped"))
            type = t(QStringLiteral("history_end_stopped"), { { QStringLiteral("type"), type } });
        else if (end == QLatin1String("failed"))
            type = t(QStringLiteral("history_end_failed"), { { QStringLiteral("type"), type } });
        _history_ui.history_table->setItem(row, 1, cell(type));
        // With 120 files scanned and 3 not fully scanned, both figures go into the longer text;
        // with 0 or no such field the cell is just "120".
        QString files = count_text("files_scanned");
        if (const qint64 unscanned = number_field(entry, "not_fully_scanned").value_or(0); unscanned > 0)
            files = t(QStringLiteral("history_files_not_fully_scanned"),
                { { QStringLiteral("count"), files }, { QStringLiteral("unscanned"), unscanned } });
        _history_ui.history_table->setItem(row, 2, cell(files));
        _history_ui.history_table->setItem(row, 3, cell(count_text("threats_found")));
        // Unlike the counts, a missing duration is shown as zero, not left blank.
        _history_ui.history_table->setItem(
            row, 4, cell(format_minutes_seconds(number_field(entry, "duration_seconds").value_or(0))));
    }
}

void MainWindow::_clear_history()
{
    if (MessageBox::question(this, t(QStringLiteral("history_clear")), t(QStringLiteral("history_confirm_clear")),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Yes)
        != QMessageBox::Yes)
        return;
    // The table is reread before a failure is reported, so behind the message it already shows
    // what the store really holds.
    const WriteStatus cleared = config.clear_scan_history();
    _refresh_history_table();
    report_write_failure(this, cleared, QStringLiteral("history_clear_failed"), QMessageBox::Warning);
}

}  // namespace tolvane
