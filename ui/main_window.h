#pragma once

#include "utils/clock.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>

class QCloseEvent;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QWidget;

namespace tolvane {

class Config;
class ClamAVScanner;
class DefinitionUpdater;
class RealtimeProtection;
class ScanScheduler;
struct ThreatEvent;
struct ScheduledScan;
class ScanThread;
class UpdateThread;

// The one window: sidebar, page stack, status bar, tray icon and timers. Each
// page's builder, widgets and handlers live in ui/<page>_page.cpp.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(Config &config, QWidget *parent = nullptr);
    ~MainWindow() override;

    // ---- Shell (ui/main_window.cpp) ----
    void setup_ui();
    QWidget *_create_sidebar();
    void _navigate_to(int index);
    void _setup_status_bar();
    void setup_tray_icon();
    void setup_timers();
    void _show_notification(const QString &title, const QString &message);
    void _tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _quit_application();
    // Paths handed over by a second start (or the command line): show and scan them.
    void handle_external_paths(const QStringList &paths);
    // Builds a page holding only its title (for pages still without content).
    QWidget *_create_title_page(const QString &title);

    Config &config;
    std::unique_ptr<ClamAVScanner> scanner;
    std::unique_ptr<DefinitionUpdater> updater;
    std::unique_ptr<RealtimeProtection> realtime;
    std::unique_ptr<ScanScheduler> scheduler;
    QPointer<ScanThread> scan_thread;
    QPointer<UpdateThread> update_thread;
    std::optional<QString> _current_scan_type;
    std::optional<LocalDateTime> _scan_start_time;

    QList<QPushButton *> nav_buttons;
    QStackedWidget *content_stack = nullptr;
    QSystemTrayIcon *tray_icon = nullptr;
    QTimer *update_timer = nullptr;
    QTimer *refresh_timer = nullptr;

signals:
    // Emitted for every tray balloon actually raised (the tray cannot be read back).
    void notification_shown(const QString &title, const QString &message);

public:
    // ---- Dashboard page (ui/dashboard_page.cpp) ----
    QWidget *_create_dashboard_page();
    // ---- end Dashboard page ----

    // ---- Scan page and worker (ui/scan_page.cpp) ----
    QWidget *_create_scan_page();
    void start_quick_scan();
    void start_full_scan();
    void start_custom_scan();
    // A custom scan of given paths (command line, second start, custom schedules).
    void start_custom_scan_paths(const QStringList &paths);
    void _refresh_ui();
    // Called by _quit_application: stop a running scan and wait for its worker.
    void _stop_scan_worker_for_quit();
    // ---- end Scan page ----

    // ---- Real-time protection page (ui/realtime_page.cpp) ----
    QWidget *_create_realtime_page();
    void _on_realtime_threat(const ThreatEvent &event);
    // ---- end Real-time protection page ----

    // ---- Quarantine page (ui/quarantine_page.cpp) ----
    QWidget *_create_quarantine_page();
    // ---- end Quarantine page ----

    // ---- Updates page and worker (ui/updates_page.cpp) ----
    QWidget *_create_updates_page();
    void update_definitions();
    void _check_auto_update();
    // Called by _quit_application: end a running update and wait for its worker.
    void _stop_update_worker_for_quit();
    // ---- end Updates page ----

    // ---- Settings page (ui/settings_page.cpp) ----
    QWidget *_create_settings_page();
    // ---- end Settings page ----

    // ---- History page (ui/history_page.cpp) ----
    QWidget *_create_history_page();
    // ---- end History page ----

    // ---- Scheduler page (ui/scheduler_page.cpp) ----
    QWidget *_create_scheduler_page();
    void _on_scheduled_scan(const ScheduledScan &schedule);
    // ---- end Scheduler page ----

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool _quitting = false;
};

}  // namespace tolvane
