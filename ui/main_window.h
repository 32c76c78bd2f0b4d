#pragma once

#include "utils/clock.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPoint;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QThread;
class QTimer;
class QVBoxLayout;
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
    // What every page builder starts from: the page for the stack, with its "pageTitle"
    // label over a content widget (margins 30/20/30/30, spacing 20) that the builder
    // fills through `content_layout`. Long pages put the content in a frameless,
    // resizable scroll area.
    struct PageFrame {
        QWidget *page = nullptr;
        QWidget *content = nullptr;
        QVBoxLayout *content_layout = nullptr;
    };
    PageFrame _create_page_frame(const QString &title, bool scrollable = false);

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
    QFrame *_create_stat_card(const QString &title, const QString &value, const QString &icon);
    QPushButton *_create_action_button(const QString &text, const QString &icon, std::function<void()> callback);
    // Today, N days ago, or never (absent, empty or unreadable).
    QString _format_last_scan_date(const std::optional<QString> &date_str) const;
    // Re-reads the protection status and the statistics (after a scan, a real-time
    // toggle, an update; also whenever the page is shown).
    void _refresh_dashboard();
    // Asks the engine for its version off the interface thread; the status bar shows
    // it when it arrives.
    void _update_engine_status();
    bool _is_protected() const;

    QFrame *status_card = nullptr;
    QLabel *status_label = nullptr;
    QLabel *status_description_label = nullptr;
    QLabel *status_reason_label = nullptr;
    QPushButton *status_update_btn = nullptr;
    QFrame *last_scan_card = nullptr;
    QFrame *threats_blocked_card = nullptr;
    QFrame *files_scanned_card = nullptr;
    // Where the engine finds signatures when it is given none; tests replace it.
    QStringList engine_database_dirs;
    // "ClamAV 1.4.6", or why there is none; empty until the version has arrived.
    QString _engine_status_text;
    QPointer<QThread> _engine_probe;
    void _update_status_bar();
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
    void _start_scan(const QStringList &paths);
    void stop_scan();
    void _on_scan_progress(int percentage, const QString &current_file);
    void _on_threat_found(const QString &file_path, const QString &threat_name, const QByteArray &path);
    void _on_scan_finished(int total_files, int threats_found, int duration);
    void _on_scan_error(const QString &error);
    // Context menu of the threats list: act on the selected rows.
    void _quarantine_selected_threats();
    void _delete_selected_threats();
    void _show_threats_menu(const QPoint &position);
    bool is_scan_running() const { return _scan_active; }

    QPushButton *quick_scan_btn = nullptr;
    QPushButton *full_scan_btn = nullptr;
    QPushButton *custom_scan_btn = nullptr;
    QPushButton *stop_scan_btn = nullptr;
    QProgressBar *progress_bar = nullptr;
    QLabel *current_file_label = nullptr;
    QLabel *files_scanned_label = nullptr;
    QLabel *threats_found_label = nullptr;
    QLabel *scan_time_label = nullptr;
    QListWidget *scan_threats_list = nullptr;
    // Where a quick scan looks and what a full scan covers (replaceable in tests).
    std::function<QStringList()> quick_scan_candidates;
    std::function<QStringList()> full_scan_paths;

private:
    // A start request while a scan runs: show that scan, start nothing.
    bool _refuse_start_while_scanning();
    void _scan_finished_common();
    void _set_threat_state(QListWidgetItem *item, const QString &state);
    int _scan_threat_count = 0;
    bool _scan_active = false;
    bool _scan_shutting_down = false;

public:
    // ---- end Scan page ----

    // ---- Real-time protection page (ui/realtime_page.cpp) ----
    QWidget *_create_realtime_page();
    void _toggle_realtime();
    // Safe from any thread: hands a copy to the interface thread before it shows anything.
    void _on_realtime_threat(const ThreatEvent &event);
    // The two daily counts; the shell's refresh timer calls it with _refresh_ui.
    void _refresh_realtime_stats();
    void _apply_realtime_look(bool running);
    // Safe from any thread: the component's health changed.
    void _on_realtime_health_changed();
    QLabel *realtime_status_label = nullptr;
    QPushButton *realtime_toggle_btn = nullptr;
    QLabel *realtime_files_label = nullptr;
    QLabel *realtime_threats_label = nullptr;
    QLabel *realtime_reason_label = nullptr;
    QLabel *realtime_folders_label = nullptr;
    // Why the start at program start-up failed, when real_time_protection asked for one.
    std::optional<QString> realtime_startup_failure;
    bool _realtime_degraded_notified = false;
    // ---- end Real-time protection page ----

    // ---- Quarantine page (ui/quarantine_page.cpp) ----
    QWidget *_create_quarantine_page();
    void _refresh_quarantine_list();
    void _restore_from_quarantine();
    void _delete_from_quarantine();

    QListWidget *quarantine_list = nullptr;
    // ---- end Quarantine page ----

    // ---- Updates page and worker (ui/updates_page.cpp) ----
    QWidget *_create_updates_page();
    void update_definitions();
    void _check_auto_update();
    // Called by _quit_application: end a running update and wait for its worker.
    void _stop_update_worker_for_quit();
    void _on_update_finished(bool success, const QString &message);
    bool is_update_running() const { return _update_running; }

    QLabel *definitions_version_label = nullptr;
    QLabel *last_update_label = nullptr;
    QPushButton *update_btn = nullptr;
    QLabel *update_status_label = nullptr;
    QCheckBox *auto_update_check = nullptr;
    QSpinBox *update_interval_spin = nullptr;
    // From update_definitions until the worker's outcome has been shown.
    bool _update_running = false;
    // ---- end Updates page ----

    // ---- Settings page (ui/settings_page.cpp) ----
    QWidget *_create_settings_page();
    // Writes the seven options of this page and the updates page, in order.
    void _save_settings();
    void _change_language();
    void _add_exclusion();
    void _remove_exclusion();

    QComboBox *language_combo = nullptr;
    QCheckBox *startup_check = nullptr;
    QCheckBox *tray_check = nullptr;
    QCheckBox *notifications_check = nullptr;
    QCheckBox *quarantine_check = nullptr;
    QCheckBox *archives_check = nullptr;
    QListWidget *exclusions_list = nullptr;
    // The program that an autostart entry starts (the running executable; tests replace it).
    QString autostart_executable;
    // ---- end Settings page ----

    // ---- History page (ui/history_page.cpp) ----
    QWidget *_create_history_page();
    void _refresh_history_table();
    void _clear_history();

    QTableWidget *history_table = nullptr;
    // ---- end History page ----

    // ---- Scheduler page (ui/scheduler_page.cpp) ----
    QWidget *_create_scheduler_page();
    void _refresh_scheduler_table();
    void _add_schedule();
    void _remove_schedule();
    void _on_scheduled_scan(const ScheduledScan &schedule);
    // Edits in the table reach the scheduler: the enabled cell toggles on activation,
    // the type, frequency and time cells are written back when changed.
    void _on_scheduler_cell_activated(int row, int column);
    void _on_scheduler_cell_changed(int row, int column);

    QTableWidget *scheduler_table = nullptr;
    // ---- end Scheduler page ----

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool _quitting = false;
};

}  // namespace tolvane
