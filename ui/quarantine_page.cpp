/*
 * Builds the quarantine page and carries out restoring and deleting. _refresh_quarantine_list
 * reads the folder, turns it into rows and stores each row's data in its list item; the two
 * actions read that data back, ask the user, call the scanner and refresh the list. A refresh
 * destroys all items, so an action copies what it needs before anything can trigger one. Restoring
 * also tells real-time protection about the file, before and after the move.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/quarantine_rows.h"
#include "ui/show_watcher.h"
#include "utils/config.h"
#include "utils/fs_path.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// Data each list item carries besides its text, so the actions need not take names or paths apart
// again. The "empty" item has none of it, and its entry name reads back as an empty string.
constexpr int kEntryRole = Qt::UserRole;
constexpr int kFormerPathRole = Qt::UserRole + 1;
constexpr int kNameRole = Qt::UserRole + 2;
constexpr int kDamagedRole = Qt::UserRole + 3;

QString folder_of(const QString &path)
{
    // Both kinds of separator count. "/home/a.txt" gives "/home"; "/a.txt" has its separator at 0
    // and keeps it as "/"; a bare name gives -1 and so an empty string.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut <= 0 ? path.left(cut + 1) : path.left(cut);
}

// Control characters as their visible pictures (a line break as U+240A), so a path
// reads as exactly what it is; hidden format marks show as U+FFFD.
QString visible_controls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // The pictures for 0x00 to 0x1F lie in the same order from U+2400, so adding the code
        // finds the right one. Control characters from 0x80 up have no such picture and fall to
        // U+FFFD below.
        if (c.unicode() < 0x20)
            out += QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7f)
            out += QChar(0x2421);
        else if (c.category() == QChar::Other_Control || is_hidden_format(c))
            out += QChar::ReplacementCharacter;
        else
            out += c;
    }
    return out;
}

// A name from outside on one line: line breaks and other control characters would
// break the row apart, hidden format marks would turn it around, so each shows as U+FFFD.
QString one_line(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control || is_hidden_format(c))
            c = QChar::ReplacementCharacter;
    }
    return text;
}

// The row's text: the name, then where it came from and when it was isolated.
QString row_text(const QuarantineRow &row)
{
    const QString date
        = row.isolated.isValid() ? row.isolated.toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-");
    // Damage is tested first, so a damaged entry shows its own message even when its former folder
    // is known.
    if (row.damaged)
        return QStringLiteral("⚠️ ") + one_line(row.original_name) + QLatin1Char('\n')
            + t(QStringLiteral("quarantine_row_damaged"), { { QStringLiteral("date"), date } });
    const QString details = row.former_path.isEmpty()
        ? t(QStringLiteral("quarantine_row_origin_unknown"), { { QStringLiteral("date"), date } })
        : t(QStringLiteral("quarantine_row_origin"),
            { { QStringLiteral("folder"), one_line(folder_of(row.former_path)) }, { QStringLiteral("date"), date } });
    return QStringLiteral("🔒 ") + one_line(row.original_name) + QLatin1Char('\n') + details;
}
}  // namespace

QWidget *MainWindow::_create_quarantine_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("quarantine_title")));

    // The list has to exist before the first refresh, which clears and fills it.
    _quarantine_ui.quarantine_list = new QListWidget(content);
    set_accessible_name(_quarantine_ui.quarantine_list, t(QStringLiteral("quarantine_title")));
    content_layout->addWidget(_quarantine_ui.quarantine_list);
    _refresh_quarantine_list();

    auto *buttons = new QHBoxLayout();
    auto *restore_button = _quarantine_ui.restore_btn
        = new QPushButton(QStringLiteral("♻️ ") + t(QStringLiteral("quarantine_restore")), content);
    connect(restore_button, &QPushButton::clicked, this, [this] { _restore_from_quarantine(); });
    auto *delete_button = _quarantine_ui.delete_btn
        = new QPushButton(QStringLiteral("🗑️ ") + t(QStringLiteral("quarantine_delete")), content);
    delete_button->setObjectName(QStringLiteral("dangerButton"));
    set_accessible_name(restore_button, restore_button->text());
    set_accessible_name(delete_button, delete_button->text());
    connect(delete_button, &QPushButton::clicked, this, [this] { _delete_from_quarantine(); });
    buttons->addWidget(restore_button);
    buttons->addWidget(delete_button);
    // They act on the selected entries: without one there is nothing to act on.
    auto follow_selection = [this, restore_button, delete_button] {
        const bool any = !_quarantine_ui.quarantine_list->selectedItems().isEmpty();
        restore_button->setEnabled(any);
        delete_button->setEnabled(any);
    };
    // The selection signal tells only of changes, so the buttons get their starting state here.
    follow_selection();
    // With the page as context the connection ends when the page goes, and the captured buttons,
    // which live inside it, are not used afterwards.
    connect(_quarantine_ui.quarantine_list, &QListWidget::itemSelectionChanged, page, follow_selection);
    buttons->addStretch();
    content_layout->addLayout(buttons);

    // Scans and real-time protection fill the quarantine meanwhile: read it afresh
    // when the page shows and when the folder changes (one refresh per burst).
    new ShowWatcher(page, [this] { _refresh_quarantine_list(); });
    connect(this, &MainWindow::quarantine_changed, page, [this] { _refresh_quarantine_list(); });
    auto *settle = new QTimer(page);
    // Each folder change restarts the 150 ms: changes at 0, 100 and 200 ms lead to one refresh at
    // 350 ms.
    settle->setSingleShot(true);
    settle->setInterval(150);
    connect(settle, &QTimer::timeout, this, [this] { _refresh_quarantine_list(); });
    auto *folder_watcher = new QFileSystemWatcher(page);
    folder_watcher->addPath(config.quarantine_dir);
    connect(folder_watcher, &QFileSystemWatcher::directoryChanged, settle, [settle] { settle->start(); });
    return page;
}

void MainWindow::_refresh_quarantine_list()
{
    const QList<QListWidgetItem *> selected = _quarantine_ui.quarantine_list->selectedItems();
    // Read before clear(), which deletes the items. The entry name is kept rather than the row
    // number, because rows shift when entries come and go.
    const QString selected_entry = selected.isEmpty() ? QString() : selected.first()->data(kEntryRole).toString();
    _quarantine_ui.quarantine_list->clear();
    const QuarantineInfo info = config.get_quarantine_info();
    const QList<QuarantineRow> rows = quarantine_rows(info.path, info.files);
    if (rows.isEmpty()) {
        auto *empty = new QListWidgetItem(t(QStringLiteral("quarantine_empty")));
        // It stands for no entry; as it cannot be selected, the restore and delete buttons stay
        // disabled.
        empty->setFlags(empty->flags() & ~Qt::ItemIsSelectable);
        _quarantine_ui.quarantine_list->addItem(empty);
        return;
    }
    for (const QuarantineRow &row : rows) {
        auto *item = new QListWidgetItem(row_text(row));
        // The visible text starts with an emoji and holds a line break, so a screen reader gets a
        // version of its own.
        item->setData(Qt::AccessibleTextRole, accessible_text(item->text()));
        item->setData(kEntryRole, row.entry_name);
        item->setData(kFormerPathRole, row.former_path);
        item->setData(kNameRole, row.original_name);
        item->setData(kDamagedRole, row.damaged);
        // Tool tips read markup on their own; the path is escaped so it shows as it is.
        item->setToolTip(Qt::convertFromPlainText(
            row.former_path.isEmpty() ? row.entry_name : row.former_path, Qt::WhiteSpaceNormal));
        _quarantine_ui.quarantine_list->addItem(item);
        // Done after addItem, because an item outside a list cannot be selected. An entry that has
        // vanished meanwhile leaves nothing selected.
        if (!selected_entry.isEmpty() && row.entry_name == selected_entry)
            item->setSelected(true);
    }
}

void MainWindow::_restore_from_quarantine()
{
    const QList<QListWidgetItem *> selected = _quarantine_ui.quarantine_list->selectedItems();
    if (selected.isEmpty())
        return;
    // Copied out of the item: a refresh while the question box is open, from the folder watcher
    // for example, would delete it.
    QuarantineRow row;
    row.entry_name = selected.first()->data(kEntryRole).toString();
    row.former_path = selected.first()->data(kFormerPathRole).toString();
    row.original_name = selected.first()->data(kNameRole).toString();
    // An item without an entry name stands for no file, so there is nothing to ask the store for.
    if (row.entry_name.isEmpty())
        return;
    // Not the file that was quarantined, or not all of it: nothing to put back as it was.
    if (selected.first()->data(kDamagedRole).toBool()) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("quarantine_restore_damaged"),
                { { QStringLiteral("name"), one_line(row.original_name) } }));
        return;
    }
    // The question names exactly where the store will put it (the record as it stands,
    // not its trimmed text); restoring puts a threat back.
    const FilePath destination = scanner->restore_destination(row.entry_name);
    // An empty destination means the place is not known beforehand: the question then shows the
    // name alone, and real-time protection is told nothing in advance.
    const QString target = destination.isEmpty() ? row.original_name : destination.display();
    // "No" is the default button, so pressing Enter by habit does not put a threat back.
    if (MessageBox::question(this, t(QStringLiteral("quarantine_restore")),
            t(QStringLiteral("quarantine_confirm_restore")) + QStringLiteral("\n\n") + visible_controls(target),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;

    // The user vouched for it: real-time protection leaves it alone while it is unchanged,
    // from the moment it is back.
    if (!destination.isEmpty())
        realtime->begin_restore(destination);
    // Runs after begin_restore, so real-time protection already expects the file when it appears.
    const RestoreOutcome outcome = scanner->restore_quarantined(row.entry_name);
    // Trust goes to the place the store reports, which can differ from the one foretold.
    if (outcome.ok)
        realtime->trust_restored_file(outcome.destination);
    // Takes the announcement back when no file arrived at the foretold path, either because
    // restoring failed or because the file went elsewhere. When it arrived there, the trust given
    // above stands.
    if (!destination.isEmpty() && (!outcome.ok || destination != outcome.destination))
        realtime->end_restore(destination);
    // Done for success and failure alike, and before the boxes below, so the list behind them is
    // up to date.
    _refresh_quarantine_list();
    if (outcome.ok) {
        MessageBox::information(this, t(QStringLiteral("quarantine_restore")),
            t(QStringLiteral("quarantine_restored_to"),
                { { QStringLiteral("path"), visible_controls(outcome.destination.display()) } }));
        return;
    }
    // The row's damage flag dates from the last refresh; the store can still find damage now, and
    // the user gets the same message as for a row already marked.
    if (outcome.damaged) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("quarantine_restore_damaged"),
                { { QStringLiteral("name"), one_line(row.original_name) } }));
        return;
    }
    // A missing folder is named as the reason, since the user can create it. When no folder is
    // known or it does exist, the general text is used.
    const QString folder = folder_of(outcome.destination.display());
    const QString reason = !folder.isEmpty() && !QFileInfo(folder).isDir()
        ? t(QStringLiteral("quarantine_folder_missing"), { { QStringLiteral("folder"), folder } })
        : t(QStringLiteral("quarantine_restore_kept"));
    MessageBox::warning(this, t(QStringLiteral("common_error")),
        t(QStringLiteral("quarantine_restore_failed"), { { QStringLiteral("name"), row.original_name } })
            + QLatin1Char('\n') + reason);
}

void MainWindow::_delete_from_quarantine()
{
    const QList<QListWidgetItem *> selected = _quarantine_ui.quarantine_list->selectedItems();
    if (selected.isEmpty())
        return;
    // Copied before the question for the same reason as when restoring: a refresh meanwhile would
    // delete the item.
    const QString entry = selected.first()->data(kEntryRole).toString();
    const QString name = selected.first()->data(kNameRole).toString();
    if (entry.isEmpty())
        return;
    // "No" is the default here as well. The name is put on one line, so a line break in it cannot
    // pass for part of the question.
    if (MessageBox::question(this, t(QStringLiteral("quarantine_delete")),
            t(QStringLiteral("quarantine_confirm_delete"), { { QStringLiteral("count"), int(selected.size()) } })
                + QStringLiteral("\n\n") + one_line(name),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Yes)
        != QMessageBox::Yes)
        return;
    const bool deleted = scanner->delete_from_quarantine(entry);
    // Refreshed whatever the result, because the entry may also have gone by other means; a
    // failure is told afterwards.
    _refresh_quarantine_list();
    if (!deleted) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("quarantine_delete_failed"), { { QStringLiteral("name"), name } }));
    }
}

}  // namespace tolvane
