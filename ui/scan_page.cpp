#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/scan_thread.h"
#include "utils/config.h"

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tolvane {

namespace {
const QString kPath = QStringLiteral("path");
// The file's exact bytes: what the actions work on ("path" is for showing).
const QString kPathBytes = QStringLiteral("path_bytes");
const QString kThreat = QStringLiteral("threat");
const QString kState = QStringLiteral("state");
// What became of a reported file; "" while it is left where it was.
const QString kQuarantined = QStringLiteral("quarantined");
const QString kQuarantineFailed = QStringLiteral("quarantine_failed");
const QString kDeleted = QStringLiteral("deleted");
const QString kDeleteFailed = QStringLiteral("delete_failed");

QLabel *plain_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString threat_row_text(const QString &threat, const QString &path, const QString &state)
{
    QString text = QStringLiteral("⚠️ ") + threat + QStringLiteral(" - ") + path;
    static const QHash<QString, QString> state_keys = {
        { kQuarantined, QStringLiteral("scan_threat_quarantined") },
        { kQuarantineFailed, QStringLiteral("scan_threat_quarantine_failed") },
        { kDeleted, QStringLiteral("scan_threat_deleted") },
        { kDeleteFailed, QStringLiteral("scan_threat_delete_failed") },
    };
    if (state_keys.contains(state))
        text += QStringLiteral(" (") + t(state_keys.value(state)) + QLatin1Char(')');
    return text;
}

// Rows whose file is still where the engine found it.
bool file_still_in_place(const QListWidgetItem *item)
{
    const QString state = item->data(Qt::UserRole).toMap().value(kState).toString();
    return state != kQuarantined && state != kDeleted;
}
}  // namespace

QWidget *MainWindow::_create_scan_page()
{
    if (!quick_scan_candidates) {
        quick_scan_candidates = [this] {
            const QString home = config.platform().home_dir;
            return QStringList { QDir(home).filePath(QStringLiteral("Downloads")),
                QDir(home).filePath(QStringLiteral("Desktop")), QStringLiteral("/tmp") };
        };
    }
    if (!full_scan_paths) {
        full_scan_paths = [this] {
            if (scanner->platform().is_windows())
                return QStringList { QStringLiteral("C:\\") };
            return QStringList { QStringLiteral("/home"), QStringLiteral("/tmp") };
        };
    }

    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("scan_title")));

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(15);
    quick_scan_btn = new QPushButton(QStringLiteral("⚡ ") + t(QStringLiteral("scan_quick")), content);
    quick_scan_btn->setObjectName(QStringLiteral("primaryButton"));
    connect(quick_scan_btn, &QPushButton::clicked, this, [this] { start_quick_scan(); });
    full_scan_btn = new QPushButton(QStringLiteral("🔍 ") + t(QStringLiteral("scan_full")), content);
    connect(full_scan_btn, &QPushButton::clicked, this, [this] { start_full_scan(); });
    custom_scan_btn = new QPushButton(QStringLiteral("📁 ") + t(QStringLiteral("scan_custom")), content);
    connect(custom_scan_btn, &QPushButton::clicked, this, [this] { start_custom_scan(); });
    stop_scan_btn = new QPushButton(QStringLiteral("⏹️ ") + t(QStringLiteral("scan_stop")), content);
    stop_scan_btn->setObjectName(QStringLiteral("dangerButton"));
    stop_scan_btn->setEnabled(false);
    connect(stop_scan_btn, &QPushButton::clicked, this, [this] { stop_scan(); });
    for (QPushButton *button : { quick_scan_btn, full_scan_btn, custom_scan_btn, stop_scan_btn })
        buttons->addWidget(button);
    content_layout->addLayout(buttons);

    auto *progress_group = new QGroupBox(t(QStringLiteral("scan_progress")), content);
    auto *progress_layout = new QVBoxLayout(progress_group);
    progress_bar = new QProgressBar(progress_group);
    progress_bar->setObjectName(QStringLiteral("scanProgress"));
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(true);
    progress_bar->setFormat(QStringLiteral("%p%"));
    progress_layout->addWidget(progress_bar);
    current_file_label = plain_label(t(QStringLiteral("common_please_wait")), progress_group);
    current_file_label->setWordWrap(true);
    current_file_label->setStyleSheet(QStringLiteral("color: #B0B0B0;"));
    progress_layout->addWidget(current_file_label);
    auto *counts = new QHBoxLayout();
    files_scanned_label
        = plain_label(t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), 0 } }), progress_group);
    threats_found_label
        = plain_label(t(QStringLiteral("scan_threats_detected"), { { QStringLiteral("count"), 0 } }), progress_group);
    threats_found_label->setStyleSheet(QStringLiteral("color: #F44336;"));
    scan_time_label = plain_label(
        t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), QStringLiteral("0:00") } }), progress_group);
    counts->addWidget(files_scanned_label);
    counts->addWidget(threats_found_label);
    counts->addWidget(scan_time_label);
    counts->addStretch();
    progress_layout->addLayout(counts);
    content_layout->addWidget(progress_group);

    auto *threats_group = new QGroupBox(t(QStringLiteral("quarantine_title")), content);
    auto *threats_layout = new QVBoxLayout(threats_group);
    scan_threats_list = new QListWidget(threats_group);
    // Several rows at once: a user without automatic quarantine acts in bulk.
    scan_threats_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    scan_threats_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(scan_threats_list, &QListWidget::customContextMenuRequested, this, &MainWindow::_show_threats_menu);
    threats_layout->addWidget(scan_threats_list);
    content_layout->addWidget(threats_group);

    return page;
}

bool MainWindow::_refuse_start_while_scanning()
{
    if (!_scan_active)
        return false;
    // The running scan goes on untouched; the user is shown it instead.
    _navigate_to(1);
    return true;
}

void MainWindow::start_quick_scan()
{
    if (_refuse_start_while_scanning())
        return;
    QStringList paths;
    for (const QString &candidate : quick_scan_candidates()) {
        if (QFileInfo::exists(candidate))
            paths.append(candidate);
    }
    if (paths.isEmpty())
        return;
    _current_scan_type = QStringLiteral("quick");
    _start_scan(paths);
}

void MainWindow::start_full_scan()
{
    if (_refuse_start_while_scanning())
        return;
    if (MessageBox::question(this, t(QStringLiteral("scan_full")), t(QStringLiteral("scan_confirm_full")))
        != QMessageBox::Yes)
        return;
    // The question may have waited while another request started a scan.
    if (_refuse_start_while_scanning())
        return;
    _current_scan_type = QStringLiteral("full");
    _start_scan(full_scan_paths());
}

void MainWindow::start_custom_scan()
{
    if (_refuse_start_while_scanning())
        return;
    const QString folder = MessageBox::get_existing_directory(this, t(QStringLiteral("scan_select_folder")));
    if (folder.isEmpty() || _refuse_start_while_scanning())
        return;
    _current_scan_type = QStringLiteral("custom");
    _start_scan({ folder });
}

void MainWindow::start_custom_scan_paths(const QStringList &paths)
{
    if (_refuse_start_while_scanning() || paths.isEmpty())
        return;
    _current_scan_type = QStringLiteral("custom");
    _start_scan(paths);
}

void MainWindow::_start_scan(const QStringList &paths)
{
    if (_refuse_start_while_scanning() || _scan_shutting_down)
        return;
    _scan_start_time = Clock::now();
    quick_scan_btn->setEnabled(false);
    full_scan_btn->setEnabled(false);
    custom_scan_btn->setEnabled(false);
    stop_scan_btn->setEnabled(true);

    progress_bar->setValue(0);
    files_scanned_label->setText(t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), 0 } }));
    _scan_threat_count = 0;
    threats_found_label->setText(t(QStringLiteral("scan_threats_detected"), { { QStringLiteral("count"), 0 } }));
    scan_threats_list->clear();
    _navigate_to(1);

    // The previous worker has reported its end; release it once its thread is gone.
    if (scan_thread) {
        scan_thread->wait();
        scan_thread->deleteLater();
    }
    auto *worker = new ScanThread(*scanner, paths, this);
    worker->resident_engine = realtime->resident_engine();
    worker->excluded_paths = config.get_exclusions();
    worker->quarantine_threats = config.get_bool("quarantine_threats", true);
    scan_thread = worker;
    connect(worker, &ScanThread::progress, this, &MainWindow::_on_scan_progress, Qt::QueuedConnection);
    connect(worker, &ScanThread::threat_found, this, &MainWindow::_on_threat_found, Qt::QueuedConnection);
    connect(worker, &ScanThread::finished, this, &MainWindow::_on_scan_finished, Qt::QueuedConnection);
    connect(worker, &ScanThread::error, this, &MainWindow::_on_scan_error, Qt::QueuedConnection);
    _scan_active = true;
    worker->start();
}

void MainWindow::stop_scan()
{
    if (scan_thread)
        scan_thread->stop();
}

void MainWindow::_on_scan_progress(int percentage, const QString &current_file)
{
    if (_scan_shutting_down)
        return;
    progress_bar->setValue(percentage);
    current_file_label->setText(
        t(QStringLiteral("scan_current_file"), { { QStringLiteral("file"), last_characters(current_file, 60) } }));
}

void MainWindow::_on_threat_found(const QString &file_path, const QString &threat_name, const QByteArray &path)
{
    if (_scan_shutting_down)
        return;
    auto *item = new QListWidgetItem(threat_row_text(threat_name, file_path, {}));
    item->setData(Qt::UserRole, QVariantMap { { kPath, file_path }, { kThreat, threat_name }, { kPathBytes, path } });
    scan_threats_list->addItem(item);
    ++_scan_threat_count;
    threats_found_label->setText(
        t(QStringLiteral("scan_threats_detected"), { { QStringLiteral("count"), _scan_threat_count } }));

    // The worker has already tried the quarantine (file work stays off this thread).
    // The quarantine page follows the folder (one refresh per burst) and is read once
    // more when the scan ends; a refresh per threat would make a flood quadratic.
    if (const std::optional<bool> moved = scan_thread ? scan_thread->quarantine_outcome(path) : std::nullopt)
        _set_threat_state(item, *moved ? kQuarantined : kQuarantineFailed);
}

void MainWindow::_set_threat_state(QListWidgetItem *item, const QString &state)
{
    QVariantMap data = item->data(Qt::UserRole).toMap();
    data.insert(kState, state);
    item->setData(Qt::UserRole, data);
    item->setText(threat_row_text(data.value(kThreat).toString(), data.value(kPath).toString(), state));
}

void MainWindow::_scan_finished_common()
{
    _scan_active = false;
    _refresh_quarantine_list();
    quick_scan_btn->setEnabled(true);
    full_scan_btn->setEnabled(true);
    custom_scan_btn->setEnabled(true);
    stop_scan_btn->setEnabled(false);
}

void MainWindow::_on_scan_finished(int total_files, int threats_found, int duration)
{
    if (_scan_shutting_down)
        return;
    const QStringList failed = scan_thread ? scan_thread->failed_paths() : QStringList();
    _scan_finished_common();
    progress_bar->setValue(100);
    current_file_label->setText(t(QStringLiteral("scan_complete")));
    files_scanned_label->setText(t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), total_files } }));

    const WriteStatus recorded = config.add_scan_history(
        _current_scan_type.value_or(QStringLiteral("unknown")), total_files, threats_found, duration);
    _refresh_dashboard();
    _refresh_history_table();

    const QString title = t(QStringLiteral("notification_scan_complete_title"));
    if (threats_found > 0) {
        const QString text = t(QStringLiteral("scan_threats_found"), { { QStringLiteral("count"), threats_found } });
        _show_notification(title, text);
        MessageBox::warning(this, t(QStringLiteral("scan_complete")), text);
    } else {
        _show_notification(title, t(QStringLiteral("scan_no_threats")));
    }
    if (!failed.isEmpty()) {
        MessageBox::warning(this, t(QStringLiteral("scan_complete")),
            t(QStringLiteral("scan_some_paths_failed")) + QLatin1Char('\n') + failed.join(QLatin1Char('\n')));
    }
    if (!recorded) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("scan_history_not_saved"), { { QStringLiteral("error"), recorded.error } }));
    }
}

void MainWindow::_on_scan_error(const QString &error)
{
    if (_scan_shutting_down)
        return;
    _scan_finished_common();
    MessageBox::critical(this, t(QStringLiteral("common_error")), error);
}

void MainWindow::_refresh_ui()
{
    if (!scan_thread || !scan_thread->isRunning() || !_scan_start_time)
        return;
    const qint64 elapsed = (Clock::now().to_usecs() - _scan_start_time->to_usecs()) / 1000000;
    scan_time_label->setText(
        t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), format_minutes_seconds(elapsed) } }));
}

void MainWindow::_show_threats_menu(const QPoint &position)
{
    const bool any = !scan_threats_list->selectedItems().isEmpty();
    QMenu menu(scan_threats_list);
    QAction *quarantine = menu.addAction(t(QStringLiteral("scan_action_quarantine")));
    QAction *remove = menu.addAction(t(QStringLiteral("scan_action_delete")));
    quarantine->setEnabled(any);
    remove->setEnabled(any);
    QAction *chosen = menu.exec(scan_threats_list->viewport()->mapToGlobal(position));
    if (chosen == quarantine)
        _quarantine_selected_threats();
    else if (chosen == remove)
        _delete_selected_threats();
}

void MainWindow::_quarantine_selected_threats()
{
    int failures = 0;
    bool changed = false;
    for (QListWidgetItem *item : scan_threats_list->selectedItems()) {
        if (!file_still_in_place(item))
            continue;
        const bool ok = scanner->quarantine_path(item->data(Qt::UserRole).toMap().value(kPathBytes).toByteArray());
        _set_threat_state(item, ok ? kQuarantined : kQuarantineFailed);
        failures += ok ? 0 : 1;
        changed = changed || ok;
    }
    if (changed)
        _refresh_quarantine_list();
    if (failures > 0) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("scan_action_failed"), { { QStringLiteral("count"), failures } }));
    }
}

void MainWindow::_delete_selected_threats()
{
    QList<QListWidgetItem *> targets;
    for (QListWidgetItem *item : scan_threats_list->selectedItems()) {
        if (file_still_in_place(item))
            targets.append(item);
    }
    if (targets.isEmpty())
        return;
    if (MessageBox::question(this, t(QStringLiteral("scan_action_delete")),
            t(QStringLiteral("scan_confirm_delete_threats"), { { QStringLiteral("count"), int(targets.size()) } }))
        != QMessageBox::Yes)
        return;
    int failures = 0;
    for (QListWidgetItem *item : targets) {
        const bool ok = scanner->delete_path(item->data(Qt::UserRole).toMap().value(kPathBytes).toByteArray());
        _set_threat_state(item, ok ? kDeleted : kDeleteFailed);
        failures += ok ? 0 : 1;
    }
    if (failures > 0) {
        MessageBox::warning(this, t(QStringLiteral("common_error")),
            t(QStringLiteral("scan_action_failed"), { { QStringLiteral("count"), failures } }));
    }
}

void MainWindow::_stop_scan_worker_for_quit()
{
    // Whatever the worker still reports is dropped: the window is going away.
    _scan_shutting_down = true;
    if (scan_thread) {
        scan_thread->stop();
        scan_thread->wait();
    }
    if (_engine_probe)
        _engine_probe->wait();
}

}  // namespace tolvane
