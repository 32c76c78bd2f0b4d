#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/engine_host.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scanner/scan_thread.h"
#include "scanner/signature_watcher.h"
#include "scheduler/scan_scheduler.h"
#include "ui/accessibility.h"
#include "ui/keyboard_access.h"
#include "ui/logo.h"
#include "ui/message_box.h"
#include "ui/notification_identity.h"
#include "ui/page_parts.h"
#include "ui/protection_status.h"
#include "ui/styles.h"
#include "ui/tray_icon.h"
#include "utils/config.h"
#include "utils/startup_trace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// Each part as the options make it, or the program's own.
std::unique_ptr<ClamAVScanner> make_scanner(const MainWindowOptions &options, Config &config)
{
    return options.make_scanner ? options.make_scanner(config) : std::make_unique<ClamAVScanner>(config);
}

std::unique_ptr<DefinitionUpdater> make_updater(const MainWindowOptions &options, Config &config)
{
    if (options.make_updater)
        return options.make_updater(config);
    return std::make_unique<DefinitionUpdater>(config, options.updater_platform.value_or(Platform::current()),
        options.updater_options.value_or(DefinitionUpdaterOptions {}));
}

std::shared_ptr<EngineHost> make_engine_host(const MainWindowOptions &options, ClamAVScanner &scanner, Config &config)
{
    if (options.make_engine_host)
        return options.make_engine_host(scanner, config);
    const std::optional<RealtimeOptions> &realtime = options.realtime_options;
    if (realtime && realtime->engine_host)
        return realtime->engine_host;
    EngineHostOptions host;
    if (realtime) {
        host.clamd_path = realtime->clamd_path;
        host.enabled = realtime->use_resident_engine;
    }
    return std::make_shared<EngineHost>(scanner, config, host);
}

std::unique_ptr<RealtimeProtection> make_realtime(const MainWindowOptions &options, ClamAVScanner &scanner,
    Config &config, RealtimeProtection::ThreatCallback on_threat, std::shared_ptr<EngineHost> host)
{
    RealtimeOptions shared = options.realtime_options.value_or(RealtimeOptions {});
    shared.engine_host = std::move(host);
    if (options.make_realtime)
        return options.make_realtime(scanner, config, std::move(on_threat), std::move(shared));
    return std::make_unique<RealtimeProtection>(scanner, config, std::move(on_threat), std::move(shared));
}

std::unique_ptr<ScanScheduler> make_scheduler(
    const MainWindowOptions &options, const QString &config_dir, ScanScheduler::Callback on_due)
{
    if (options.make_scheduler)
        return options.make_scheduler(config_dir, std::move(on_due));
    return std::make_unique<ScanScheduler>(config_dir, std::move(on_due));
}

// The one way a part's thread reaches the window: a copy of the argument goes to the
// interface thread through the window's inbox, and the part's thread goes on at once.
// Calls that arrive after the window is gone are dropped with the inbox.
template <typename... Args>
std::function<void(const Args &...)> on_interface_thread(
    MainWindow *window, ThreadInbox *inbox, void (MainWindow::*handler)(const Args &...))
{
    return [window, inbox, handler](
               const Args &...args) { inbox->post([window, handler, args...] { (window->*handler)(args...); }); };
}
}  // namespace

const MainWindow::PageEntry MainWindow::kPages[PageCount] = {
    { "nav_dashboard", &MainWindow::_create_dashboard_page, "dashboard page" },
    { "nav_scan", &MainWindow::_create_scan_page, "scan page" },
    { "nav_realtime", &MainWindow::_create_realtime_page, "realtime page" },
    { "nav_quarantine", &MainWindow::_create_quarantine_page, "quarantine page" },
    { "nav_updates", &MainWindow::_create_updates_page, "updates page" },
    { "nav_settings", &MainWindow::_create_settings_page, "settings page" },
    { "nav_history", &MainWindow::_create_history_page, "history page" },
    { "nav_scheduler", &MainWindow::_create_scheduler_page, "scheduler page" },
};

MainWindow::MainWindow(Config &config_store, MainWindowOptions options, QWidget *parent)
    : QMainWindow(parent)
    , config(config_store)
    , scanner(make_scanner(options, config))
    , updater(make_updater(options, config))
    , engine_host(make_engine_host(options, *scanner, config))
    , realtime(make_realtime(options, *scanner, config,
          on_interface_thread(this, interface_inbox, &MainWindow::_on_realtime_threat), engine_host))
    , scheduler(make_scheduler(
          options, config.config_dir, on_interface_thread(this, interface_inbox, &MainWindow::_on_scheduled_scan)))
    , engine_database_dirs(options.engine_database_dirs
              ? *options.engine_database_dirs
              : default_engine_database_dirs(scanner->platform(), scanner->clamscan_path))
    , quick_scan_candidates(options.quick_scan_candidates
              ? std::move(options.quick_scan_candidates)
              : std::function<QStringList()>([this] {
                    const QString home = config.platform().home_dir;
                    return QStringList { QDir(home).filePath(QStringLiteral("Downloads")),
                        QDir(home).filePath(QStringLiteral("Desktop")), QStringLiteral("/tmp") };
                }))
    , full_scan_paths(
          options.full_scan_paths ? std::move(options.full_scan_paths) : std::function<QStringList()>([this] {
              if (scanner->platform().is_windows())
                  return QStringList { QStringLiteral("C:\\") };
              return QStringList { QStringLiteral("/home"), QStringLiteral("/tmp") };
          }))
    , autostart_executable(options.autostart_executable.isEmpty() ? QCoreApplication::applicationFilePath()
                                                                  : options.autostart_executable)
    , worker_stack_size(options.worker_stack_size)
{
    system_tray_available = system_tray_present;
    install_accessibility();
    install_enter_activation();
    const QString language = config.get(settings::language);
    if (language != QStringLiteral("auto"))
        set_language(language);

    realtime->set_on_health_changed(
        on_interface_thread(this, interface_inbox, &MainWindow::_on_realtime_health_changed));
    if (config.get(settings::real_time_protection)) {
        const RealtimeStartResult started = realtime->start();
        if (!started.ok) {
            // Still wanted: the reason is told once the window is up, the dashboard shows
            // it at risk, and it is tried again (signatures arriving, the switch, the next start).
            realtime_startup_failure = started;
            _realtime_start_failure = started;
        }
    }
    startup_mark("components and language");

    setup_ui();
    connect(this, &MainWindow::signatures_changed, this, [this] { _retry_wanted_protection(); });
    signature_watcher = new SignatureWatcher(QStringList { scanner->database_dir } + engine_database_dirs, this,
        options.signature_settle_ms.value_or(SignatureWatcher::SETTLE_MS));
    connect(signature_watcher, &SignatureWatcher::changed, this, [this] {
        realtime->reload_signatures();
        emit signatures_changed();
    });
    // An update of our own tells everyone itself when it ends.
    connect(this, &MainWindow::update_running_changed, signature_watcher, &SignatureWatcher::hold);
    setup_timers();
    scheduler->start();
    startup_mark("timers and scheduler");
}

MainWindow::~MainWindow()
{
    _shut_down();
}

void MainWindow::_shut_down()
{
    if (_shut_down_done)
        return;
    _shut_down_done = true;
    _quitting = true;
    // Each part ends before what it uses: the scan and update workers use the scanner,
    // the updater and the engine host (and report to pages), so nothing runs in them
    // when those go; protection holds the engine host, whose ending would otherwise
    // fail or restart its scans; the scheduler only queues calls that start nothing
    // now. The version probe holds nothing of ours: it is killed last, and reaped
    // rather than left running when the window goes.
    const bool scan_cut_short = _scan_active && scan_thread;
    _stop_scan_worker_for_quit();
    if (scan_cut_short)
        _record_scan_stopped_by_quit();
    _stop_update_worker_for_quit();
    realtime->stop();
    engine_host->shutdown();
    scheduler->stop();
    if (_engine_probe) {
        _engine_probe->kill();
        _engine_probe->waitForFinished(1000);
    }
}

ScanRecord MainWindow::_cut_short_scan_record(ScanOutcome::End end, qint64 files_scanned) const
{
    ScanRecord record;
    record.type = scan_thread ? to_text(scan_thread->request.type) : QStringLiteral("unknown");
    record.files_scanned = files_scanned;
    record.not_fully_scanned = _scan_unscanned_count;
    record.threats_found = _scan_threat_count;
    record.end = to_text(end);
    if (_scan_start_time)
        record.duration_seconds
            = std::max<qint64>(0, (Clock::now().to_usecs() - _scan_start_time->to_usecs()) / 1000000);
    return record;
}

void MainWindow::_record_scan_stopped_by_quit()
{
    // The scan's end is not shown any more, but the history keeps that it ran and that
    // it was stopped, with what it had covered: never a clean result for the rest.
    const ScanRecord record = _cut_short_scan_record(ScanOutcome::End::Stopped, scan_thread->files_so_far());
    _scan_active = false;
    // No window is left to tell a failed write in: it goes to the log.
    if (const WriteStatus recorded = config.add_scan_history(record); !recorded)
        qWarning().noquote() << QStringLiteral("The stopped scan was not recorded: ") + recorded.error;
}

void MainWindow::setup_ui()
{
    setWindowTitle(QStringLiteral("Tolvane Antivirus"));
    setMinimumSize(1100, 750);
    setStyleSheet(PROFESSIONAL_STYLE());
    startup_mark("style sheet");

    // Every part is built under its final parent: moving a finished part styles all of it again.
    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(_create_sidebar());
    startup_mark("sidebar");

    _shell_ui.content_stack = new QStackedWidget(central);
    _shell_ui.content_stack->setObjectName(QStringLiteral("contentArea"));
    // A stand-in per page keeps the indexes; _page puts the real one in its place when
    // the page is first needed. Only the page shown at start-up is built now.
    for (int i = 0; i < PageCount; ++i)
        _shell_ui.content_stack->addWidget(new QWidget(_shell_ui.content_stack));
    layout->addWidget(_shell_ui.content_stack, 1);
    _page(DashboardPage);
    startup_mark(kPages[DashboardPage].trace_name);
    _shell_ui.content_stack->setCurrentIndex(DashboardPage);

    _setup_status_bar();
    startup_mark("status bar");
}

QWidget *MainWindow::_page(int index)
{
    if (index < 0 || index >= PageCount)
        return nullptr;
    if (!_pages[index]) {
        // Through a local: GCC's bounds check misreads a member-pointer call on an array element.
        const auto build = kPages[index].build;
        QWidget *page = (this->*build)();
        QWidget *stand_in = _shell_ui.content_stack->widget(index);
        const bool current = _shell_ui.content_stack->currentIndex() == index;
        _shell_ui.content_stack->insertWidget(index, page);
        _shell_ui.content_stack->removeWidget(stand_in);
        delete stand_in;
        if (current)
            _shell_ui.content_stack->setCurrentIndex(index);
        _pages[index] = page;
    }
    return _pages[index];
}

QWidget *MainWindow::_create_sidebar()
{
    auto *sidebar = new QFrame(centralWidget() ? centralWidget() : this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(220);
    sidebar->setAccessibleName(t(QStringLiteral("nav_pages")));
    auto *layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QFrame(sidebar);
    header->setObjectName(QStringLiteral("sidebarHeader"));
    auto *header_layout = new QVBoxLayout(header);
    auto *logo_label = new QLabel(QStringLiteral("Tolvane"), header);
    logo_label->setObjectName(QStringLiteral("logoLabel"));
    auto *version_label = new QLabel(t(QStringLiteral("app_version")), header);
    version_label->setObjectName(QStringLiteral("versionLabel"));
    header_layout->addWidget(logo_label);
    header_layout->addWidget(version_label);
    layout->addWidget(header);

    _shell_ui.nav_buttons.clear();
    for (int i = 0; i < PageCount; ++i) {
        // Named before it has a text: assistive technology asks what it is on the first change.
        auto *button = new QPushButton(sidebar);
        button->setObjectName(QStringLiteral("navButton"));
        button->setText(t(QString::fromLatin1(kPages[i].nav_key)));
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, [this, i] { _navigate_to(i); });
        _shell_ui.nav_buttons.append(button);
        layout->addWidget(button);
    }
    _shell_ui.nav_buttons[DashboardPage]->setChecked(true);
    // Ctrl+1 to Ctrl+8 open the pages in sidebar order, wherever the focus is.
    for (int i = 0; i < PageCount; ++i) {
        const QKeySequence keys(QKeyCombination(Qt::ControlModifier, Qt::Key(Qt::Key_1 + i)));
        auto *shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this, i] {
            _navigate_to(i);
            _shell_ui.nav_buttons[i]->setFocus(Qt::ShortcutFocusReason);
        });
        _shell_ui.nav_buttons[i]->setToolTip(keys.toString(QKeySequence::NativeText));
    }
    layout->addStretch();
    return sidebar;
}

void MainWindow::_navigate_to(int index)
{
    for (int i = 0; i < _shell_ui.nav_buttons.size(); ++i) {
        const bool was = _shell_ui.nav_buttons[i]->isChecked();
        _shell_ui.nav_buttons[i]->setChecked(i == index);
        if (was != (i == index))
            announce_selection(_shell_ui.nav_buttons[i]);
    }
    if (_page(index))
        _shell_ui.content_stack->setCurrentIndex(index);
}

void MainWindow::_setup_status_bar()
{
    _update_status_bar();
}

void MainWindow::setup_tray_icon()
{
    _shell_ui.tray_icon = new QSystemTrayIcon(this);
    // Named after the desktop file, so a StatusNotifierItem host finds the theme icon.
    const QString id = QGuiApplication::desktopFileName().isEmpty() ? QStringLiteral("org.tolvane.Antivirus")
                                                                    : QGuiApplication::desktopFileName();
    _shell_ui.tray_icon->setIcon(named_tray_icon(id, logo_icon()));
    _update_tray_tooltip();

    // No parent: the menu is not part of the window and keeps the platform's look.
    auto *menu = new QMenu();
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(t(QStringLiteral("tray_show")), this, [this] { show(); });
    menu->addAction(t(QStringLiteral("tray_quick_scan")), this, [this] { start_quick_scan(); });
    _shell_ui.tray_update_action
        = menu->addAction(t(QStringLiteral("tray_update")), this, [this] { update_definitions_with_feedback(); });
    auto show_update_state = [this](bool running) {
        _shell_ui.tray_update_action->setEnabled(!running);
        _shell_ui.tray_update_action->setText(
            t(running ? QStringLiteral("updates_checking") : QStringLiteral("tray_update")));
    };
    show_update_state(is_update_running());
    connect(this, &MainWindow::update_running_changed, _shell_ui.tray_update_action, show_update_state);
    menu->addSeparator();
    menu->addAction(t(QStringLiteral("tray_exit")), this, [this] { _quit_application(); });
    _shell_ui.tray_icon->setContextMenu(menu);

    connect(_shell_ui.tray_icon, &QSystemTrayIcon::activated, this, &MainWindow::_tray_activated);
    _shell_ui.tray_icon->show();
}

void MainWindow::setup_timers()
{
    _shell_ui.update_timer = new QTimer(this);
    _shell_ui.update_timer->setInterval(3600000);
    connect(_shell_ui.update_timer, &QTimer::timeout, this, &MainWindow::_check_auto_update);
    _shell_ui.update_timer->start();

    _shell_ui.refresh_timer = new QTimer(this);
    _shell_ui.refresh_timer->setInterval(5000);
    // The scan page shows the elapsed time, the real-time page its counts.
    connect(_shell_ui.refresh_timer, &QTimer::timeout, this, &MainWindow::refresh_tick);
    _shell_ui.refresh_timer->start();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Right after the window is on the screen, not before it.
    if (!_started)
        QTimer::singleShot(0, this, [this] { _finish_start(); });
}

void MainWindow::_finish_start()
{
    if (_started)
        return;
    _started = true;
    // Decoding the logo (and finding the image plugins) costs more than the window
    // takes to draw; the window manager takes the icon when it comes.
    if (!logo_icon().isNull())
        setWindowIcon(logo_icon());
    startup_mark("window icon");
    if (!_shell_ui.tray_icon)
        setup_tray_icon();
    startup_mark("tray icon");
    _update_engine_status();
    startup_mark("engine probe");
    _report_realtime_startup_failure();
    _report_unreadable_files();
}

void MainWindow::_report_unreadable_files()
{
    std::vector<UnreadableFile> files = config.unreadable_files();
    if (scheduler->unreadable_file())
        files.push_back(*scheduler->unreadable_file());
    QStringList lines;
    for (const UnreadableFile &file : files) {
        lines << (file.kept_as.isEmpty()
                ? t(QStringLiteral("data_file_not_kept"),
                    { { QStringLiteral("file"), file.path }, { QStringLiteral("error"), file.move_error } })
                : t(QStringLiteral("data_file_kept_aside"),
                    { { QStringLiteral("file"), file.path }, { QStringLiteral("kept"), file.kept_as } }));
    }
    if (!lines.isEmpty())
        MessageBox::warning(this, t(QStringLiteral("data_file_unreadable_title")), lines.join(QStringLiteral("\n\n")));
}

bool MainWindow::_start_worker(QThread *worker)
{
    if (worker_stack_size)
        worker->setStackSize(*worker_stack_size);
    worker->start();
    // QThread::start reports no failure but a warning: a thread that never ran is
    // neither running nor finished.
    return worker->isRunning() || worker->isFinished();
}

void MainWindow::_add_option_source(int page, OptionSource source)
{
    _option_sources[page] = std::move(source);
}

void MainWindow::_save_settings()
{
    // Every value goes into the store even when a save fails, so what the program does
    // matches what the controls show; one message for the lot (a full disk fails them alike).
    WriteStatus first_failure;
    for (const auto &[page, source] : _option_sources) {
        for (const SettingValue &value : source.values()) {
            if (const WriteStatus st = config.set(value); !st && first_failure)
                first_failure = st;
        }
    }
    report_write_failure(this, first_failure, QStringLiteral("settings_save_failed"));
    for (const auto &[page, source] : _option_sources) {
        if (source.after_save)
            source.after_save();
    }
}

bool MainWindow::_show_notification(const QString &title, const QString &message)
{
    if (!config.get(settings::show_notifications))
        return false;
    if (!notifier)
        notifier = std::make_unique<DesktopNotifier>(desktop_notification_identity());
    if (notifier->notify(title, message)) {
        emit notification_shown(title, message);
        return true;
    }
    // A balloon needs the tray: set it up now if the window has not been shown yet.
    if (!_shell_ui.tray_icon)
        setup_tray_icon();
    if (!_shell_ui.tray_icon || !_shell_ui.tray_icon->isVisible())
        return false;
    _shell_ui.tray_icon->showMessage(title, message, QSystemTrayIcon::Information, 5000);
    emit notification_shown(title, message);
    return true;
}

void MainWindow::_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    // A StatusNotifierItem host's Activate (KDE, Xfce, GNOME's AppIndicator) arrives as
    // Trigger: one click brings the window as a double click does.
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger)
        return;
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::handle_external_paths(const QStringList &paths)
{
    showNormal();
    raise();
    activateWindow();
    if (!paths.isEmpty())
        start_custom_scan_paths(paths);
}

MainWindow::PageFrame MainWindow::_create_page_frame(const QString &title, bool scrollable)
{
    PageFrame frame;
    frame.page = new QWidget(_shell_ui.content_stack);
    auto *page_layout = new QVBoxLayout(frame.page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    auto *title_label = new QLabel(title, frame.page);
    title_label->setObjectName(QStringLiteral("pageTitle"));
    page_layout->addWidget(title_label);

    QScrollArea *scroll = nullptr;
    if (scrollable) {
        scroll = new QScrollArea(frame.page);
        scroll->setFrameShape(QFrame::NoFrame);
        // The focus goes to the page's controls (and scrolls to them), not to an unnamed frame.
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setWidgetResizable(true);
    }
    frame.content = new QWidget(scroll ? static_cast<QWidget *>(scroll) : frame.page);
    frame.content_layout = new QVBoxLayout(frame.content);
    frame.content_layout->setContentsMargins(30, 20, 30, 30);
    frame.content_layout->setSpacing(20);
    if (scroll) {
        scroll->setWidget(frame.content);
        page_layout->addWidget(scroll);
    } else {
        page_layout->addWidget(frame.content);
    }
    return frame;
}

void MainWindow::_quit_application()
{
    if (_quitting)
        return;
    _shut_down();
    QCoreApplication::exit(0);
}

void MainWindow::restart_application()
{
    if (_quitting)
        return;
    _restart_requested = true;
    _quit_application();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!_quitting && config.get(settings::minimize_to_tray)) {
        // Hidden, the window comes back only through the tray.
        if (!_shell_ui.tray_icon)
            setup_tray_icon();
        event->ignore();
        if (!_shell_ui.tray_icon || !_shell_ui.tray_icon->isVisible() || !system_tray_available()) {
            // No tray to come back from: stay in the task bar, protection keeps running.
            showMinimized();
            return;
        }
        hide();
        _show_notification(QStringLiteral("Tolvane Antivirus"), t(QStringLiteral("tray_minimized")));
        return;
    }
    _quit_application();
    event->accept();
}

}  // namespace tolvane
