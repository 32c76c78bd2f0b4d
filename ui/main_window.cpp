#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scheduler/scan_scheduler.h"
#include "ui/styles.h"
#include "utils/config.h"
#include "utils/startup_trace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvane {

namespace {
QString resource_path(const QString &name)
{
    return application_base_dir() + QStringLiteral("/resources/") + name;
}
}  // namespace

MainWindow::MainWindow(Config &config_store, QWidget *parent)
    : QMainWindow(parent)
    , config(config_store)
{
    scanner = std::make_unique<ClamAVScanner>(config);
    updater = std::make_unique<DefinitionUpdater>(config);
    realtime = std::make_unique<RealtimeProtection>(*scanner, config, [this](const ThreatEvent &event) {
        // Called on the component's own thread: hand a copy to the interface thread.
        QMetaObject::invokeMethod(
            this, [this, event] { _on_realtime_threat(event); }, Qt::QueuedConnection);
    });
    scheduler = std::make_unique<ScanScheduler>(config.config_dir, [this](const ScheduledScan &schedule) {
        QMetaObject::invokeMethod(
            this, [this, schedule] { _on_scheduled_scan(schedule); }, Qt::QueuedConnection);
    });

    const QString language = config.get_string("language", QStringLiteral("auto"));
    if (language != QStringLiteral("auto"))
        set_language(language);

    if (config.get_bool("real_time_protection", false)) {
        const RealtimeStartResult started = realtime->start();
        if (!started.ok)
            realtime_startup_failure = started.reason;
    }
    startup_mark("components and language");

    setup_ui();
    setup_tray_icon();
    startup_mark("tray icon");
    setup_timers();
    scheduler->start();
    startup_mark("timers and scheduler");
}

MainWindow::~MainWindow()
{
    // Workers hold references to the components: they end before anything is destroyed.
    _stop_scan_worker_for_quit();
    _stop_update_worker_for_quit();
    if (realtime)
        realtime->stop();
    if (scheduler)
        scheduler->stop();
    // The engine probe reads the scanner; it ends within get_version's ten seconds.
    if (_engine_probe)
        _engine_probe->wait();
}

void MainWindow::setup_ui()
{
    setWindowTitle(QStringLiteral("Tolvane Antivirus"));
    setMinimumSize(1100, 750);
    setStyleSheet(PROFESSIONAL_STYLE());
    startup_mark("style sheet");
    const QString logo = resource_path(QStringLiteral("tolvane_logo.png"));
    if (QFileInfo::exists(logo))
        setWindowIcon(QIcon(logo));

    // Every part is built under its final parent: moving a finished part styles all of it again.
    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(_create_sidebar());
    startup_mark("sidebar");

    content_stack = new QStackedWidget(central);
    content_stack->setObjectName(QStringLiteral("contentArea"));
    // In stack order: the sidebar's buttons navigate by index.
    const std::pair<QWidget *(MainWindow::*)(), const char *> pages[] = {
        { &MainWindow::_create_dashboard_page, "dashboard page" },
        { &MainWindow::_create_scan_page, "scan page" },
        { &MainWindow::_create_realtime_page, "realtime page" },
        { &MainWindow::_create_quarantine_page, "quarantine page" },
        { &MainWindow::_create_updates_page, "updates page" },
        { &MainWindow::_create_settings_page, "settings page" },
        { &MainWindow::_create_history_page, "history page" },
        { &MainWindow::_create_scheduler_page, "scheduler page" },
    };
    for (const auto &[build, name] : pages) {
        content_stack->addWidget((this->*build)());
        startup_mark(name);
    }
    content_stack->setCurrentIndex(0);
    layout->addWidget(content_stack, 1);

    _setup_status_bar();
    startup_mark("status bar");
}

QWidget *MainWindow::_create_sidebar()
{
    auto *sidebar = new QFrame(centralWidget() ? centralWidget() : this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(220);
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

    const QStringList nav_keys = { QStringLiteral("nav_dashboard"), QStringLiteral("nav_scan"),
        QStringLiteral("nav_realtime"), QStringLiteral("nav_quarantine"), QStringLiteral("nav_updates"),
        QStringLiteral("nav_settings"), QStringLiteral("nav_history"), QStringLiteral("nav_scheduler") };
    nav_buttons.clear();
    for (int i = 0; i < nav_keys.size(); ++i) {
        auto *button = new QPushButton(t(nav_keys[i]), sidebar);
        button->setObjectName(QStringLiteral("navButton"));
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, [this, i] { _navigate_to(i); });
        nav_buttons.append(button);
        layout->addWidget(button);
    }
    nav_buttons[0]->setChecked(true);
    layout->addStretch();
    return sidebar;
}

void MainWindow::_navigate_to(int index)
{
    for (int i = 0; i < nav_buttons.size(); ++i)
        nav_buttons[i]->setChecked(i == index);
    content_stack->setCurrentIndex(index);
}

void MainWindow::_setup_status_bar()
{
    statusBar()->showMessage(
        QStringLiteral("✓ ") + t(QStringLiteral("status_protected")) + QStringLiteral(" | ClamAV Engine"));
}

void MainWindow::setup_tray_icon()
{
    tray_icon = new QSystemTrayIcon(this);
    const QString logo = resource_path(QStringLiteral("tolvane_logo.png"));
    if (QFileInfo::exists(logo))
        tray_icon->setIcon(QIcon(logo));

    // No parent: the menu is not part of the window and keeps the platform's look.
    auto *menu = new QMenu();
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(t(QStringLiteral("tray_show")), this, [this] { show(); });
    menu->addAction(t(QStringLiteral("tray_quick_scan")), this, [this] { start_quick_scan(); });
    menu->addAction(t(QStringLiteral("tray_update")), this, [this] { update_definitions(); });
    menu->addSeparator();
    menu->addAction(t(QStringLiteral("tray_exit")), this, [this] { _quit_application(); });
    tray_icon->setContextMenu(menu);

    connect(tray_icon, &QSystemTrayIcon::activated, this, &MainWindow::_tray_activated);
    tray_icon->show();
}

void MainWindow::setup_timers()
{
    update_timer = new QTimer(this);
    update_timer->setInterval(3600000);
    connect(update_timer, &QTimer::timeout, this, &MainWindow::_check_auto_update);
    update_timer->start();

    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(5000);
    connect(refresh_timer, &QTimer::timeout, this, &MainWindow::_refresh_ui);
    connect(refresh_timer, &QTimer::timeout, this, &MainWindow::_refresh_realtime_stats);
    refresh_timer->start();
}

void MainWindow::_show_notification(const QString &title, const QString &message)
{
    if (!config.get_bool("show_notifications", true) || !tray_icon || !tray_icon->isVisible())
        return;
    tray_icon->showMessage(title, message, QSystemTrayIcon::Information, 5000);
    emit notification_shown(title, message);
}

void MainWindow::_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    show();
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
    frame.page = new QWidget(content_stack ? static_cast<QWidget *>(content_stack) : this);
    auto *page_layout = new QVBoxLayout(frame.page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    auto *title_label = new QLabel(title, frame.page);
    title_label->setObjectName(QStringLiteral("pageTitle"));
    page_layout->addWidget(title_label);

    QScrollArea *scroll = nullptr;
    if (scrollable) {
        scroll = new QScrollArea(frame.page);
        scroll->setFrameShape(QFrame::NoFrame);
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
    _quitting = true;
    realtime->stop();
    scheduler->stop();
    _stop_scan_worker_for_quit();
    _stop_update_worker_for_quit();
    QCoreApplication::exit(0);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!_quitting && config.get_bool("minimize_to_tray", true)) {
        event->ignore();
        hide();
        _show_notification(QStringLiteral("Tolvane Antivirus"),
            QStringLiteral("Application minimized to tray. Right-click for options."));
        return;
    }
    _quit_application();
    event->accept();
}

}  // namespace tolvane
