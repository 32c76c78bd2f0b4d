/*
 * Builds the scan page and carries a scan from the user's request to its recorded result. The
 * start methods check that no scan is running and that scanning is possible, then hand their paths
 * to _start_scan, which resets the page and starts a ScanThread worker. The worker's signals come
 * back queued, so the handlers change widgets on the window's own thread, and _on_scan_finished or
 * _on_scan_error brings the page back to idle and writes the history record. _scan_active keeps a
 * second scan out, and _scan_shutting_down makes the handlers drop late reports. Each threat row
 * carries its data in Qt::UserRole, and threat outcomes gather in pending members until
 * _save_threat_outcomes hands them to the settings.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/scan_thread.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/page_parts.h"
#include "ui/scan_texts.h"
#include "ui/styles.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// Keys of the QVariantMap that each threat row keeps under Qt::UserRole. _on_threat_found fills
// the map, _set_threat_state updates it and the row actions read it back.
const QString kPath = QStringLiteral("path");
// The file's exact bytes: what the actions work on ("path" is for showing).
const QString kPathBytes = QStringLiteral("path_bytes");
const QString kThreat = QStringLiteral("threat");
// Missing from a new row until _set_threat_state writes it. row_state then reads 0, so the
// ThreatRowState whose value is 0 is what a fresh row counts as; renumbering that enum changes the
// meaning of untouched rows.
const QString kState = QStringLiteral("state");

// QLabel guesses the format of its text by default. Plain text is forced because these labels show
// file names, and a name holding something like <b> must appear as written instead of being
// rendered.
QLabel *plain_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

ThreatRowState row_state(const QListWidgetItem *item)
{
    return ThreatRowState(item->data(Qt::UserRole).toMap().value(kState).toInt());
}

// Rows whose file is still where the engine found it.
bool file_still_in_place(const QListWidgetItem *item)
{
    // Only the two final states rule a row out. Rows marked QuarantineFailed, DeleteFailed or
    // Changed still count as in place, so the user can try an action on them again.
    const ThreatRowState state = row_state(item);
    return state != ThreatRowState::Quarantined && state != ThreatRowState::Deleted;
}
}  // namespace

// Fills the _scan_ui pointers that the other scan methods use without a null check, so the page
// has to be built before a scan is started or reported.
QWidget *MainWindow::_create_scan_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("scan_title")));

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(15);
    _scan_ui.quick_scan_btn = new QPushButton(QStringLiteral("⚡ ") + t(QStringLiteral("scan_quick")), content);
    _scan_ui.quick_scan_btn->setObjectName(QStringLiteral("primaryButton"));
    connect(_scan_ui.quick_scan_btn, &QPushButton::clicked, this, [this] { start_quick_scan(); });
    _scan_ui.full_scan_btn = new QPushButton(QStringLiteral("🔍 ") + t(QStringLiteral("scan_full")), content);
    connect(_scan_ui.full_scan_btn, &QPushButton::clicked, this, [this] { start_full_scan(); });
    _scan_ui.custom_scan_btn = new QPushButton(QStringLiteral("📁 ") + t(QStringLiteral("scan_custom")), content);
    connect(_scan_ui.custom_scan_btn, &QPushButton::clicked, this, [this] { start_custom_scan(); });
    for (QPushButton *button : { _scan_ui.quick_scan_btn, _scan_ui.full_scan_btn, _scan_ui.custom_scan_btn }) {
        set_accessible_name(button, button->text());
        buttons->addWidget(button);
    }
    buttons->addStretch();
    content_layout->addLayout(buttons);

    auto *progress_group = new QGroupBox(t(QStringLiteral("scan_progress")), content);
    auto *progress_layout = new QVBoxLayout(progress_group);
    _scan_ui.progress_bar = new QProgressBar(progress_group);
    _scan_ui.progress_bar->setObjectName(QStringLiteral("scanProgress"));
    // Percent scale to match the "%p%" format. The range turns into 0 to 0 while signatures load
    // and is set back by _on_scan_progress or _scan_finished_common.
    _scan_ui.progress_bar->setRange(0, 100);
    _scan_ui.progress_bar->setValue(0);
    _scan_ui.progress_bar->setTextVisible(true);
    _scan_ui.progress_bar->setFormat(QStringLiteral("%p%"));
    set_accessible_name(_scan_ui.progress_bar, progress_group->title());
    // The stop button belongs to the running scan: beside its bar, which leaves the
    // three start buttons the room their longer translations need.
    auto *bar_row = new QHBoxLayout();
    bar_row->addWidget(_scan_ui.progress_bar, 1);
    _scan_ui.stop_scan_btn
        = new QPushButton(QStringLiteral("⏹️ ") + t(QStringLiteral("scan_stop")), progress_group);
    _scan_ui.stop_scan_btn->setObjectName(QStringLiteral("dangerButton"));
    // Enabled by _start_scan and disabled again by _scan_finished_common, always opposite to the
    // three start buttons.
    _scan_ui.stop_scan_btn->setEnabled(false);
    set_accessible_name(_scan_ui.stop_scan_btn, _scan_ui.stop_scan_btn->text());
    connect(_scan_ui.stop_scan_btn, &QPushButton::clicked, this, [this] { stop_scan(); });
    bar_row->addWidget(_scan_ui.stop_scan_btn);
    progress_layout->addLayout(bar_row);
    // Nothing runs yet: the page is ready, not waiting.
    _scan_ui.current_file_label = plain_label(t(QStringLiteral("scan_ready")), progress_group);
    _scan_ui.current_file_label->setWordWrap(true);
    _scan_ui.current_file_label->setStyleSheet(
        QStringLiteral("color: %1;").arg(color(QStringLiteral("text_secondary"))));
    progress_layout->addWidget(_scan_ui.current_file_label);
    auto *counts = new QHBoxLayout();
    _scan_ui.files_scanned_label
        = plain_label(t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), 0 } }), progress_group);
    _scan_ui.threats_found_label
        = plain_label(t(QStringLiteral("scan_threats_detected"), { { QStringLiteral("count"), 0 } }), progress_group);
    _scan_ui.threats_found_label->setStyleSheet(QStringLiteral("color: %1;").arg(color(QStringLiteral("danger"))));
    _scan_ui.scan_time_label = plain_label(
        t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), QStringLiteral("0:00") } }), progress_group);
    counts->addWidget(_scan_ui.files_scanned_label);
    counts->addWidget(_scan_ui.threats_found_label);
    _scan_ui.unscanned_label
        = plain_label(t(QStringLiteral("scan_not_fully_scanned"), { { QStringLiteral("count"), 0 } }), progress_group);
    counts->addWidget(_scan_ui.unscanned_label);
    counts->addWidget(_scan_ui.scan_time_label);
    counts->addStretch();
    progress_layout->addLayout(counts);
    content_layout->addWidget(progress_group);

    // Named for what it holds: threats, moved or still in place.
    auto *threats_group = new QGroupBox(t(QStringLiteral("scan_threats_title")), content);
    auto *threats_layout = new QVBoxLayout(threats_group);
    _scan_ui.scan_threats_list = new QListWidget(threats_group);
    set_accessible_name(_scan_ui.scan_threats_list, threats_group->title());
    // Several rows at once: a user without automatic quarantine acts in bulk.
    _scan_ui.scan_threats_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // With this policy the list shows no menu itself but emits customContextMenuRequested, which
    // _show_threats_menu answers.
    _scan_ui.scan_threats_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(
        _scan_ui.scan_threats_list, &QListWidget::customContextMenuRequested, this, &MainWindow::_show_threats_menu);
    _scan_ui.threats_menu = new QMenu(_scan_ui.scan_threats_list);
    // The same two actions serve the context menu and the buttons below the list, so
    // follow_selection has one place to switch them.
    _scan_ui.quarantine_threats_action = _scan_ui.threats_menu->addAction(t(QStringLiteral("scan_action_quarantine")));
    _scan_ui.delete_threats_action = _scan_ui.threats_menu->addAction(t(QStringLiteral("scan_action_delete")));
    connect(_scan_ui.quarantine_threats_action, &QAction::triggered, this, [this] { _quarantine_selected_threats(); });
    connect(_scan_ui.delete_threats_action, &QAction::triggered, this, [this] { _delete_selected_threats(); });
    // They act on the selected rows: without one there is nothing to act on.
    auto follow_selection = [this] {
        const bool any = !_scan_ui.scan_threats_list->selectedItems().isEmpty();
        _scan_ui.quarantine_threats_action->setEnabled(any);
        _scan_ui.delete_threats_action->setEnabled(any);
    };
    // Run once by hand, because no selection signal has come yet: the list is empty, so both
    // actions start disabled.
    follow_selection();
    connect(_scan_ui.scan_threats_list, &QListWidget::itemSelectionChanged, page, follow_selection);
    threats_layout->addWidget(_scan_ui.scan_threats_list);
    // The menu's actions in sight too: a threat left in place is handled without a right click.
    auto *actions = new QHBoxLayout();
    _scan_ui.quarantine_threats_btn = action_button(_scan_ui.quarantine_threats_action, threats_group);
    _scan_ui.delete_threats_btn = action_button(_scan_ui.delete_threats_action, threats_group);
    _scan_ui.delete_threats_btn->setObjectName(QStringLiteral("dangerButton"));
    actions->addWidget(_scan_ui.quarantine_threats_btn);
    actions->addWidget(_scan_ui.delete_threats_btn);
    actions->addStretch();
    threats_layout->addLayout(actions);
    content_layout->addWidget(threats_group);

    // Apart from the threats: these rows are no threats and take no quarantine action.
    auto *unscanned_group = new QGroupBox(t(QStringLiteral("scan_not_fully_scanned_title")), content);
    auto *unscanned_layout = new QVBoxLayout(unscanned_group);
    _scan_ui.scan_unscanned_list = new QListWidget(unscanned_group);
    _scan_ui.scan_unscanned_list->setAccessibleName(t(QStringLiteral("scan_not_fully_scanned_title")));
    unscanned_layout->addWidget(_scan_ui.scan_unscanned_list);
    // _start_scan and _on_not_fully_scanned reach this group as the list's parentWidget(), so the
    // list must stay its direct child; with another widget in between, they would hide and show
    // the wrong one.
    unscanned_group->setVisible(false);
    content_layout->addWidget(unscanned_group);

    // Keeps the elapsed time moving between progress signals, for instance while one large file is
    // scanned. With the page as context object, the connection ends when the page is destroyed.
    connect(this, &MainWindow::refresh_tick, page, [this] { _refresh_ui(); });
    return page;
}

// Returns true when the caller must give up. Callers ask again after a dialog, since a dialog lets
// other requests in while it is open.
bool MainWindow::_refuse_start_while_scanning()
{
    if (!_scan_active)
        return false;
    // The running scan goes on untouched; the user is shown it instead.
    _navigate_to(ScanPage);
    return true;
}

// Returns true when the caller must give up, after telling the user why. An empty reason lets the
// scan go on, and a reason other than missing signatures only gives a warning. With signatures
// missing the user is offered an update, but even a Yes returns true: the scan is not resumed
// afterwards and has to be requested again.
bool MainWindow::_refuse_start_without_signatures(const QString &title)
{
    bool signatures_missing = false;
    const QString reason = _scan_unavailable_reason(&signatures_missing);
    if (reason.isEmpty())
        return false;
    if (!signatures_missing) {
        MessageBox::warning(this, title, reason);
        return true;
    }
    if (MessageBox::question(this, title, reason + QStringLiteral("\n\n") + t(QStringLiteral("scan_offer_update")),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
        == QMessageBox::Yes)
        update_definitions_with_feedback();
    return true;
}

void MainWindow::start_quick_scan()
{
    if (_refuse_start_while_scanning())
        return;
    // Keeps only the candidates that exist on this machine, in their given order.
    // QFileInfo::exists follows links, so a link to a missing target is dropped too. With none
    // left, no scan starts and the signature check is not reached.
    QStringList paths;
    for (const QString &candidate : quick_scan_candidates()) {
        if (QFileInfo::exists(candidate))
            paths.append(candidate);
    }
    if (paths.isEmpty() || _refuse_start_without_signatures(t(QStringLiteral("scan_quick"))))
        return;
    _start_scan(ScanType::QUICK, paths);
}

void MainWindow::start_full_scan()
{
    if (_refuse_start_while_scanning() || _refuse_start_without_signatures(t(QStringLiteral("scan_full"))))
        return;
    if (MessageBox::question(this, t(QStringLiteral("scan_full")), t(QStringLiteral("scan_confirm_full")),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // The question may have waited while another request started a scan.
    if (_refuse_start_while_scanning())
        return;
    _start_scan(ScanType::FULL, full_scan_paths());
}

void MainWindow::start_custom_scan()
{
    if (_refuse_start_while_scanning() || _refuse_start_without_signatures(t(QStringLiteral("scan_custom"))))
        return;
    const QString folder = MessageBox::get_existing_directory(this, t(QStringLiteral("scan_select_folder")));
    // An empty folder means that none was chosen. The running-scan check is repeated because the
    // dialog may have stayed open while another request started a scan.
    if (folder.isEmpty() || _refuse_start_while_scanning())
        return;
    _start_scan(ScanType::CUSTOM, { folder });
}

// For paths the caller already has, so there is no dialog and no filter on existence here. An
// empty list starts nothing.
void MainWindow::start_custom_scan_paths(const QStringList &paths)
{
    if (_refuse_start_while_scanning() || paths.isEmpty()
        || _refuse_start_without_signatures(t(QStringLiteral("scan_custom"))))
        return;
    _start_scan(ScanType::CUSTOM, paths);
}

// Every start method ends here. The order matters: the page is reset first, then the old worker is
// released, and the new one is connected before it starts, so that no early signal is missed.
void MainWindow::_start_scan(ScanType type, const QStringList &paths)
{
    // The last gate, whatever the caller has checked. Once the window is closing no new worker may
    // start, because _stop_scan_worker_for_quit waits only for the one held at that moment.
    if (_refuse_start_while_scanning() || _scan_shutting_down)
        return;
    _scan_start_time = Clock::now();
    // Started from the keyboard, the focus would fall from the start button (or the page
    // left behind) to the next control; the one that acts on the running scan is Stop.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    // The page shows the scan from its start.
    _navigate_to(ScanPage);
    // Evaluated after the navigation, because a focused widget that is now hidden shows that the
    // scan was started from another page. Focus goes to Stop in that case, or when it was on one
    // of the start buttons about to be disabled. Focus elsewhere on this page, such as in the
    // threats list, stays where it is. The QPointer turns null if the widget is destroyed during
    // the navigation.
    const bool focus_to_stop = focused && isAncestorOf(focused)
        && (!focused->isVisible() || focused == _scan_ui.quick_scan_btn || focused == _scan_ui.full_scan_btn
            || focused == _scan_ui.custom_scan_btn);
    _scan_ui.quick_scan_btn->setEnabled(false);
    _scan_ui.full_scan_btn->setEnabled(false);
    _scan_ui.custom_scan_btn->setEnabled(false);
    // Has to come before setFocus, since a disabled widget cannot take the keyboard focus.
    _scan_ui.stop_scan_btn->setEnabled(true);
    if (focus_to_stop)
        _scan_ui.stop_scan_btn->setFocus(Qt::OtherFocusReason);

    _scan_ui.progress_bar->setValue(0);
    _scan_ui.current_file_label->setText(t(QStringLiteral("common_please_wait")));
    _scan_ui.current_file_label->setToolTip(QString());  // which engine ran is told at the end
    _scan_ui.scan_time_label->setText(
        t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), format_minutes_seconds(0) } }));
    _scan_ui.files_scanned_label->setText(t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), 0 } }));
    // Reset together with its label and the list. _on_threat_found only counts up, so a leftover
    // value would be added to the new scan's total.
    _scan_threat_count = 0;
    _scan_ui.threats_found_label->setText(
        t(QStringLiteral("scan_threats_detected"), { { QStringLiteral("count"), 0 } }));
    _scan_ui.scan_threats_list->clear();
    _scan_unscanned_count = 0;
    _scan_ui.unscanned_label->setText(t(QStringLiteral("scan_not_fully_scanned"), { { QStringLiteral("count"), 0 } }));
    _scan_ui.scan_unscanned_list->clear();
    _scan_ui.scan_unscanned_list->parentWidget()->setVisible(false);

    // The previous worker has reported its end; release it once its thread is gone.
    if (scan_thread) {
        // The end signal can be handled a moment before the thread itself has returned, and Qt
        // aborts the program when a running QThread is destroyed. The wait is short, as
        // _scan_active has already ruled out a scan in progress.
        scan_thread->wait();
        scan_thread->deleteLater();
    }
    // The request moves into the worker. Later the page reads the type and the quarantine choice
    // from scan_thread->request and not from the settings, so it judges a threat by what this
    // worker was started with.
    ScanRequest request = ScanRequest::from_config(type, paths, config);
    request.engine_host = engine_host;
    auto *worker = new ScanThread(*scanner, std::move(request), this);
    scan_thread = worker;
    // The worker emits from its own thread, and widgets may be touched only on the window's
    // thread, hence the queued connections. Queued signals from one thread to one receiver arrive
    // in the order they were emitted, so a threat's row exists before the report on its quarantine
    // arrives.
    connect(worker, &ScanThread::progress, this, &MainWindow::_on_scan_progress, Qt::QueuedConnection);
    connect(
        worker, &ScanThread::engine_loading, this,
        [this] {
            // Handled after the end of the scan, this would put an idle page back into the busy
            // look, with no progress signal to follow and undo it.
            if (_scan_shutting_down || !_scan_active)
                return;
            // Moving, not frozen: the first file follows once the signatures are in.
            _scan_ui.progress_bar->setRange(0, 0);
            _scan_ui.current_file_label->setText(t(QStringLiteral("scan_loading_signatures")));
        },
        Qt::QueuedConnection);
    connect(worker, &ScanThread::threat_found, this, &MainWindow::_on_threat_found, Qt::QueuedConnection);
    connect(worker, &ScanThread::threat_quarantined, this, &MainWindow::_on_threat_quarantined, Qt::QueuedConnection);
    connect(worker, &ScanThread::not_fully_scanned, this, &MainWindow::_on_not_fully_scanned, Qt::QueuedConnection);
    connect(
        worker, &ScanThread::threat_changed, this,
        [this](const FilePath &path) {
            if (_scan_shutting_down)
                return;
            // Searches from the newest row and compares the exact bytes, because two different
            // paths can look the same as shown text. If no row matches, nothing changes.
            for (int row = _scan_ui.scan_threats_list->count() - 1; row >= 0; --row) {
                QListWidgetItem *item = _scan_ui.scan_threats_list->item(row);
                if (item->data(Qt::UserRole).toMap().value(kPathBytes).toByteArray() == path.bytes()) {
                    _set_threat_state(item, ThreatRowState::Changed);
                    return;
                }
            }
        },
        Qt::QueuedConnection);
    connect(worker, &ScanThread::scan_ended, this, &MainWindow::_on_scan_finished, Qt::QueuedConnection);
    // From here on other start requests are turned away. _scan_finished_common clears the flag
    // after a result, an error or the failed start handled below.
    _scan_active = true;
    if (!_start_worker(worker)) {
        // No scan runs: the page goes back to idle instead of waiting for one.
        delete worker;
        // The buttons and the flag are restored before the message box opens, so the page behind
        // it is already idle. No history record is written on this path, because no scan ran.
        _scan_finished_common();
        _scan_ui.progress_bar->setValue(0);
        _scan_ui.current_file_label->setText(t(QStringLiteral("scan_failed")));
        MessageBox::critical(this, t(QStringLiteral("common_error")), t(QStringLiteral("worker_start_failed")));
    }
}

// Answers from the worker that is held, not from _scan_active. The worker outlives its scan, and
// _on_scan_finished still reads its request, so a value here does not prove that a scan is
// running.
std::optional<ScanType> MainWindow::current_scan_type() const
{
    return scan_thread ? std::optional(scan_thread->request.type) : std::nullopt;
}

// Leaves the page as it is. The buttons, the figures and the history record change when scan_ended
// reaches _on_scan_finished; without a worker the call does nothing.
void MainWindow::stop_scan()
{
    if (scan_thread)
        scan_thread->stop();
}

void MainWindow::_on_scan_progress(int percentage, const QString &current_file)
{
    if (_scan_shutting_down)
        return;
    // Ends the busy look set while the signatures were loading. Later calls repeat the same range
    // without effect.
    _scan_ui.progress_bar->setRange(0, 100);
    _scan_ui.progress_bar->setValue(percentage);
    _scan_ui.current_file_label->setText(
        t(QStringLiteral("scan_current_file"), { { QStringLiteral("file"), middle_elided(current_file, 60) } }));
    _show_scan_progress_figures();
}

// Shared by the progress signal and the refresh tick. The file count is asked from the worker at
// each call, so it moves even when no progress signal comes.
void MainWindow::_show_scan_progress_figures()
{
    if (!_scan_active || !scan_thread || !_scan_start_time)
        return;
    const qint64 files = scan_thread->files_so_far();
    _scan_ui.files_scanned_label->setText(
        t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), QString::number(files) } }));
    // Whole seconds, with the remainder cut off: 90,700,000 microseconds give 90.
    const qint64 elapsed = (Clock::now().to_usecs() - _scan_start_time->to_usecs()) / 1000000;
    _scan_ui.scan_time_label->setText(
        t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), format_minutes_seconds(elapsed) } }));
}

// Adds the row as still in place, without a state in its data. If the worker is to quarantine
// threats, _on_threat_quarantined settles the outcome through _set_threat_state. Otherwise no such
// report is due, so the path joins the threats left in place here; doing that in both cases would
// list it before the outcome is known.
void MainWindow::_on_threat_found(const QString &file_path, const QString &threat_name, const FilePath &path)
{
    if (_scan_shutting_down)
        return;
    auto *item = new QListWidgetItem(threat_row_text(threat_name, file_path, ThreatRowState::InPlace));
    item->setData(Qt::AccessibleTextRole, accessible_text(item->text()));
    // The shown path and the threat name are kept so that _set_threat_state can rebuild the row
    // text; the bytes identify the file for later reports and actions.
    item->setData(
        Qt::UserRole, QVariantMap { { kPath, file_path }, { kThreat, threat_name }, { kPathBytes, path.bytes() } });
    _scan_ui.scan_threats_list->addItem(item);
    // Nothing will try to move it: found, not blocked.
    if (scan_thread && !scan_thread->request.quarantine_threats)
        _threats_left_pending << path;
    // Counts detections, not files still in place: quarantining or deleting a threat later does
    // not lower it.
    ++_scan_threat_count;
    _scan_ui.threats_found_label->setText(
        t(QStringLiteral("scan_threats_detected"), { { QStringLiteral("count"), _scan_threat_count } }));
}

void MainWindow::_on_not_fully_scanned(const QString &file_path, UnscannedReason reason)
{
    if (_scan_shutting_down)
        return;
    _scan_ui.scan_unscanned_list->addItem(t(QStringLiteral("scan_not_fully_scanned_row"),
        { { QStringLiteral("file"), hidden_marks_shown(file_path) },
            { QStringLiteral("reason"), unscanned_reason_text(reason) } }));
    // The parent is the group box that _start_scan hid, so the whole section appears with the
    // first such file.
    _scan_ui.scan_unscanned_list->parentWidget()->setVisible(true);
    // Goes beyond the label: _on_scan_finished passes this count to the result message and stores
    // it in the history record.
    ++_scan_unscanned_count;
    _scan_ui.unscanned_label->setText(
        t(QStringLiteral("scan_not_fully_scanned"), { { QStringLiteral("count"), _scan_unscanned_count } }));
}

// Marks the row and, through _set_threat_state, queues the path as resolved or left in place.
// Nothing is saved until the scan ends. A path without a row is ignored.
void MainWindow::_on_threat_quarantined(const FilePath &path, bool moved)
{
    if (_scan_shutting_down)
        return;
    // The worker tried the quarantine (file work stays off this thread) and reports it
    // right after the threat, so the row is the newest one for those bytes. The
    // quarantine page follows the folder (one refresh per burst) and is read once more
    // when the scan ends; a refresh per threat would make a flood quadratic.
    for (int row = _scan_ui.scan_threats_list->count() - 1; row >= 0; --row) {
        QListWidgetItem *item = _scan_ui.scan_threats_list->item(row);
        if (item->data(Qt::UserRole).toMap().value(kPathBytes).toByteArray() == path.bytes()) {
            _set_threat_state(item, moved ? ThreatRowState::Quarantined : ThreatRowState::QuarantineFailed);
            return;
        }
    }
}

// The one place where a row's state, its text, its accessible text and the pending outcomes change
// together. Each call adds to the pending members, so call it once per outcome and follow it with
// _save_threat_outcomes, at the end of the scan or of the action.
void MainWindow::_set_threat_state(QListWidgetItem *item, ThreatRowState state)
{
    // A copy of the row's map. The new state takes effect only when setData stores it back below.
    QVariantMap data = item->data(Qt::UserRole).toMap();
    // Moved or deleted: blocked. Still there after a failed try: left in place.
    const FilePath path(data.value(kPathBytes).toByteArray());
    // QuarantineFailed, DeleteFailed and Changed all take the other branch. A threat that failed
    // during the scan is thus saved as left in place, and deleting it later from the list queues
    // the same path as resolved.
    if (state == ThreatRowState::Quarantined || state == ThreatRowState::Deleted) {
        ++_threats_blocked_pending;
        _threats_resolved_pending << path;
    } else {
        _threats_left_pending << path;
    }
    data.insert(kState, int(state));
    item->setData(Qt::UserRole, data);
    item->setText(threat_row_text(data.value(kThreat).toString(), data.value(kPath).toString(), state));
    item->setData(Qt::AccessibleTextRole, accessible_text(item->text()));
}

void MainWindow::_save_threat_outcomes()
{
    // Gathered and written once per scan or action: a flood of threats writes the
    // settings file once, not once a threat.
    WriteStatus saved = config.count_threats_blocked(std::exchange(_threats_blocked_pending, 0), false);
    // std::exchange empties each pending member as it is handed over, so the next save does not
    // count it twice. A step runs only when the one before it succeeded, and the list of a skipped
    // step stays pending for the next call.
    if (saved)
        saved = config.resolve_threats(std::exchange(_threats_resolved_pending, {}));
    if (saved)
        saved = config.add_threats_left(std::exchange(_threats_left_pending, {}));
    // Sent whether or not the saving succeeded.
    emit protection_changed();
    report_write_failure(this, saved, QStringLiteral("settings_save_failed"), QMessageBox::Warning);
}

// The steps common to a finished scan, an error and a worker that did not start. Callers set the
// bar's value and the status text themselves afterwards, because those differ between the three.
void MainWindow::_scan_finished_common()
{
    _save_threat_outcomes();
    _scan_active = false;
    // A scan that ends while signatures are still loading leaves the bar in its busy range, and no
    // further progress signal would set it back.
    _scan_ui.progress_bar->setRange(0, 100);
    emit quarantine_changed();
    _scan_ui.quick_scan_btn->setEnabled(true);
    _scan_ui.full_scan_btn->setEnabled(true);
    _scan_ui.custom_scan_btn->setEnabled(true);
    _scan_ui.stop_scan_btn->setEnabled(false);
}

void MainWindow::_on_scan_finished(const ScanOutcome &outcome)
{
    if (_scan_shutting_down)
        return;
    // The reason is picked in order. Failed locations are listed one per line under a heading, so
    // two of them give three lines. Without any, the worker's own failure text is used, and if
    // that is empty too, a general message. _on_scan_error then does all the closing work, hence
    // the return.
    if (outcome.scanned_nothing) {
        QStringList failed;
        for (const FailedRoot &root : outcome.failed_roots)
            failed << failed_root_text(root);
        // Nothing to show as a scan that ran: the reasons in a critical box.
        _on_scan_error(outcome.failed_roots.isEmpty()
                ? (outcome.failure.isEmpty() ? t(QStringLiteral("scan_error_unexpected")) : outcome.failure)
                : t(QStringLiteral("scan_error_nothing_scanned")) + QLatin1Char('\n') + failed.join(QLatin1Char('\n')));
        return;
    }
    const int total_files = static_cast<int>(outcome.files_scanned);
    const int duration = outcome.duration_seconds;
    const ScanResultMessage result = scan_result_message(outcome, _scan_unscanned_count);
    _scan_finished_common();
    // A stopped scan reports what it covered, never a clean result for the rest.
    if (outcome.end != ScanOutcome::End::Stopped)
        _scan_ui.progress_bar->setValue(100);
    _scan_ui.current_file_label->setText(result.state);
    _scan_ui.current_file_label->setToolTip(
        t(outcome.resident_engine ? QStringLiteral("scan_engine_resident") : QStringLiteral("scan_engine_clamscan")));
    // The final figures replace the live ones, which stop at the last progress signal or tick. The
    // duration also comes from the outcome, not from _scan_start_time.
    _scan_ui.files_scanned_label->setText(
        t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), total_files } }));
    _scan_ui.scan_time_label->setText(
        t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), format_minutes_seconds(duration) } }));

    ScanRecord record;
    record.type = scan_thread ? to_text(scan_thread->request.type) : QStringLiteral("unknown");
    record.files_scanned = total_files;
    record.threats_found = outcome.threats_found;
    record.not_fully_scanned = _scan_unscanned_count;
    record.duration_seconds = duration;
    // A path that could not be scanned makes the scan a failed one, not a complete one.
    record.end = to_text(outcome.end);
    // Stored before scan_recorded goes out, so a listener that reads the history on that signal
    // can find this scan. The status is kept until the end of the method, so the user sees the
    // scan result before any message about the history.
    const WriteStatus recorded = config.add_scan_history(record);
    emit scan_recorded();

    // One message per result: a box for the user in front of the window, a notification
    // otherwise; threats or failed locations that no notification could tell still get their box.
    const bool in_front = isVisible() && !isMinimized() && isActiveWindow();
    // A result without a warning whose notification could not be shown opens no box; it can still
    // be read on the page.
    if (in_front) {
        if (result.warning)
            MessageBox::warning(this, result.box_title, result.text);
        else
            MessageBox::information(this, result.box_title, result.text);
    } else if (!_show_notification(result.notification_title, result.text) && result.warning) {
        MessageBox::warning(this, result.box_title, result.text);
    }
    report_write_failure(this, recorded, QStringLiteral("scan_history_not_saved"), QMessageBox::Warning);
}

// Reached from _on_scan_finished when nothing was scanned. The page is idle and the record written
// before the error box opens, so neither depends on when the user closes it.
void MainWindow::_on_scan_error(const QString &error)
{
    if (_scan_shutting_down)
        return;
    _scan_finished_common();
    // Back to idle: nothing of the failed scan stays on the page as if it had run.
    _scan_ui.progress_bar->setValue(0);
    _scan_ui.current_file_label->setText(t(QStringLiteral("scan_failed")));
    // Recorded as failed, so History does not lose it nor show it as a clean scan.
    const WriteStatus recorded = config.add_scan_history(_cut_short_scan_record(ScanOutcome::End::Failed, 0));
    emit scan_recorded();
    report_write_failure(this, recorded, QStringLiteral("scan_history_not_saved"), QMessageBox::Warning);
    MessageBox::critical(this, t(QStringLiteral("common_error")), error);
}

void MainWindow::_refresh_ui()
{
    // The tick also comes when no scan runs, and a finished worker can still be held. isRunning()
    // stops the clock as soon as the thread has ended, even if its end signal is still waiting to
    // be handled.
    if (!scan_thread || !scan_thread->isRunning() || !_scan_start_time)
        return;
    _show_scan_progress_figures();
}

void MainWindow::_show_threats_menu(const QPoint &position)
{
    // The position comes in viewport coordinates, as with Qt's other scroll areas. Mapping it
    // through the list itself would shift the menu by the frame.
    _scan_ui.threats_menu->exec(_scan_ui.scan_threats_list->viewport()->mapToGlobal(position));
}

// Acts at once, without a question. With three rows selected, one already quarantined, one that
// moves and one that fails, the first is skipped, quarantine_changed goes out for the second, and
// the warning counts one failure.
void MainWindow::_quarantine_selected_threats()
{
    int failures = 0;
    bool changed = false;
    for (QListWidgetItem *item : _scan_ui.scan_threats_list->selectedItems()) {
        if (!file_still_in_place(item))
            continue;
        const bool ok
            = scanner->quarantine_path(FilePath(item->data(Qt::UserRole).toMap().value(kPathBytes).toByteArray()));
        // Recorded row by row, so a failure does not stop the rest and the failed row can be tried
        // again.
        _set_threat_state(item, ok ? ThreatRowState::Quarantined : ThreatRowState::QuarantineFailed);
        failures += ok ? 0 : 1;
        changed = changed || ok;
    }
    // Saved once after the loop, for failures too, because those paths are queued as left in
    // place.
    _save_threat_outcomes();
    if (changed)
        emit quarantine_changed();
    if (failures > 0) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("scan_action_failed"), { { QStringLiteral("count"), failures } }));
    }
}

void MainWindow::_delete_selected_threats()
{
    // Collected before the question, so that it names the number of files really affected: five
    // selected rows with two already quarantined ask about three.
    QList<QListWidgetItem *> targets;
    for (QListWidgetItem *item : _scan_ui.scan_threats_list->selectedItems()) {
        if (file_still_in_place(item))
            targets.append(item);
    }
    if (targets.isEmpty())
        return;
    if (MessageBox::question(this, t(QStringLiteral("scan_action_delete")),
            t(QStringLiteral("scan_confirm_delete_threats"), { { QStringLiteral("count"), int(targets.size()) } }),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Yes)
        != QMessageBox::Yes)
        return;
    int failures = 0;
    for (QListWidgetItem *item : targets) {
        const bool ok
            = scanner->delete_path(FilePath(item->data(Qt::UserRole).toMap().value(kPathBytes).toByteArray()));
        // A failed deletion keeps the row in place for file_still_in_place, so the user can still
        // quarantine it or try again.
        _set_threat_state(item, ok ? ThreatRowState::Deleted : ThreatRowState::DeleteFailed);
        failures += ok ? 0 : 1;
    }
    _save_threat_outcomes();
    if (failures > 0) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("scan_action_failed"), { { QStringLiteral("count"), failures } }));
    }
}

// Called when the window closes, and blocks until the worker's thread has returned. The worker is
// a child of this window, and destroying it while it runs would abort the program. The flag is set
// first because reports already queued may still be delivered after the wait, and the handlers
// check it before touching the page.
void MainWindow::_stop_scan_worker_for_quit()
{
    // Whatever the worker still reports is dropped: the window is going away.
    _scan_shutting_down = true;
    if (scan_thread) {
        scan_thread->stop();
        scan_thread->wait();
    }
}

}  // namespace tolvane
