#pragma once

#include "realtime/realtime_protection.h"
#include "scanner/definition_updater.h"
#include "scanner/engine_probe.h"
#include "scanner/scan_outcome.h"
#include "scanner/scan_request.h"
#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/platform.h"
#include "utils/settings.h"
#include "utils/thread_inbox.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPoint;
class QProcess;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QThread;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace tolvane {

class Config;
struct ScanRecord;
class ClamAVScanner;
class DefinitionUpdater;
class DesktopNotifier;
class EngineHost;
class RealtimeProtection;
class ScanScheduler;
class SignatureWatcher;
struct ThreatEvent;
struct ScheduledScan;
// What became of a threat listed on the scan page (ui/scan_texts.h).
enum class ThreatRowState : int;
class ScanThread;
class StatCard;
class UpdateThread;

// What tests (and only tests) replace; every empty field means the program's default.
struct MainWindowOptions {
    // The parts the window owns, made in this order by these when given; each is handed
    // what it needs of the parts made before it. The threat and schedule callbacks may be
    // called from any thread: they hand a copy to the interface thread.
    std::function<std::unique_ptr<ClamAVScanner>(Config &)> make_scanner;
    std::function<std::unique_ptr<DefinitionUpdater>(Config &)> make_updater;
    std::function<std::shared_ptr<EngineHost>(ClamAVScanner &, Config &)> make_engine_host;
    // `options` are realtime_options below with the window's engine host in them.
    std::function<std::unique_ptr<RealtimeProtection>(
        ClamAVScanner &, Config &, RealtimeProtection::ThreatCallback, RealtimeOptions options)>
        make_realtime;
    std::function<std::unique_ptr<ScanScheduler>(const QString &config_dir, std::function<void(const ScheduledScan &)>)>
        make_scheduler;

    // Narrower: the default parts made with other settings.
    // The updater's platform and options (mirrors, certificates).
    std::optional<Platform> updater_platform;
    std::optional<DefinitionUpdaterOptions> updater_options;
    // Real-time protection's options; also the engine host's clamd (clamd_path,
    // use_resident_engine), or the host itself (engine_host).
    std::optional<RealtimeOptions> realtime_options;
    // Where a quick scan looks and what a full scan covers.
    std::function<QStringList()> quick_scan_candidates;
    std::function<QStringList()> full_scan_paths;
    // Where the engine finds signatures when it is given none; an empty list means none.
    std::optional<QStringList> engine_database_dirs;
    // How long signature files must be quiet before a change is acted on.
    std::optional<int> signature_settle_ms;
    // The program that an autostart entry starts (default: the running executable).
    QString autostart_executable;
    // The stack size of the scan and update workers' threads (default: the system's); one
    // the system refuses makes a worker that cannot start.
    std::optional<uint> worker_stack_size;
};

namespace test {
struct MainWindowProbe;
}

// The one window: sidebar, page stack, status bar, tray icon and timers. Each
// page's builder, widgets and handlers live in ui/<page>_page.cpp. Pages never call
// each other: the window announces what changed through its signals and each page's
// builder subscribes its own refresh. Pages other than the dashboard are built when
// first needed (shown, or an operation that shows its progress on them starts).
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The pages in stack and sidebar order.
    enum Page : int {
        DashboardPage = 0,
        ScanPage,
        RealtimePage,
        QuarantinePage,
        UpdatesPage,
        SettingsPage,
        HistoryPage,
        SchedulerPage,
        PageCount
    };

    explicit MainWindow(Config &config, MainWindowOptions options = {}, QWidget *parent = nullptr);
    ~MainWindow() override;

    // ---- What the tray, the command line, a second start and the schedules ask ----
    void start_quick_scan();
    void start_full_scan();
    void start_custom_scan();
    // A custom scan of given paths (command line, second start, custom schedules).
    void start_custom_scan_paths(const QStringList &paths);
    void stop_scan();
    void update_definitions();
    // From the dashboard or the tray, away from the updates page: a failure is
    // notified as well as a success.
    void update_definitions_with_feedback();
    // Ends the running update (the page then says it was cancelled).
    void cancel_update();
    void navigate_to(Page page) { _navigate_to(page); }
    // Paths handed over by a second start (or the command line): show and scan them.
    void handle_external_paths(const QStringList &paths);
    // On the desktop, else as a tray balloon, when notifications are on; true when shown.
    bool show_notification(const QString &title, const QString &message) { return _show_notification(title, message); }
    void quit_application() { _quit_application(); }
    // Quits as quit_application does, and asks the program to start again once this
    // instance has ended (restart_requested tells main).
    void restart_application();
    bool restart_requested() const { return _restart_requested; }

    // ---- Read-only state ----
    bool is_scan_running() const { return _scan_active; }
    // The type of the scan last started (its worker's request); none before the first.
    std::optional<ScanType> current_scan_type() const;
    const std::optional<LocalDateTime> &scan_start_time() const { return _scan_start_time; }
    bool is_update_running() const { return _update_running; }

signals:
    // Emitted for every notification actually raised, on the desktop or as a tray balloon.
    void notification_shown(const QString &title, const QString &message);
    // A finished scan has been recorded in the history and the statistics.
    void scan_recorded();
    // Files went into or out of the quarantine.
    void quarantine_changed();
    // Real-time protection was switched on or off.
    void protection_changed();
    // New signatures have been installed.
    void signatures_changed();
    // The schedules changed (a scheduled run moved its next run on).
    void schedules_changed();
    // The shell's five-second tick.
    void refresh_tick();
    // An update started (true) or has shown its outcome (false).
    void update_running_changed(bool running);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    friend struct test::MainWindowProbe;

    // How the parts' threads reach the interface thread; made first, as the parts made
    // below are handed callbacks that use it.
    ThreadInbox *const interface_inbox = new ThreadInbox(this);

    // ---- The parts the window drives, owned for its life and set once at construction ----
    Config &config;
    const std::unique_ptr<ClamAVScanner> scanner;
    const std::unique_ptr<DefinitionUpdater> updater;
    // The one resident engine, shared by scans and real-time protection.
    const std::shared_ptr<EngineHost> engine_host;
    const std::unique_ptr<RealtimeProtection> realtime;
    const std::unique_ptr<ScanScheduler> scheduler;
    // Where the engine finds signatures when it is given none.
    const QStringList engine_database_dirs;
    // Signatures that change from outside (the system's freshclam, files copied in):
    // the engine reloads them and the pages are told, as after an update of our own.
    SignatureWatcher *signature_watcher = nullptr;
    // Where a quick scan looks and what a full scan covers.
    const std::function<QStringList()> quick_scan_candidates;
    const std::function<QStringList()> full_scan_paths;
    // The program that an autostart entry starts.
    const QString autostart_executable;
    const std::optional<uint> worker_stack_size;
    // Asked at every close: a tray can come and go (tests replace it).
    std::function<bool()> system_tray_available;

    // ---- The widgets, one struct per page (null until the page is built) ----
    struct ShellWidgets {
        QList<QPushButton *> nav_buttons;
        QStackedWidget *content_stack = nullptr;
        QSystemTrayIcon *tray_icon = nullptr;
        QAction *tray_update_action = nullptr;
        QTimer *update_timer = nullptr;
        QTimer *refresh_timer = nullptr;
    };
    struct DashboardWidgets {
        QFrame *status_card = nullptr;
        QLabel *status_label = nullptr;
        QLabel *status_description_label = nullptr;
        QLabel *status_reason_label = nullptr;
        QLabel *signature_age_label = nullptr;
        QPushButton *status_update_btn = nullptr;
        StatCard *last_scan_card = nullptr;
        StatCard *threats_blocked_card = nullptr;
        StatCard *files_scanned_card = nullptr;
    };
    struct ScanWidgets {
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
        // The threats list's context menu: act on the selected rows.
        QMenu *threats_menu = nullptr;
        QAction *quarantine_threats_action = nullptr;
        QAction *delete_threats_action = nullptr;
        QPushButton *quarantine_threats_btn = nullptr;
        QPushButton *delete_threats_btn = nullptr;
        // Files and folders the engine did not look at in full, one row each with why.
        QLabel *unscanned_label = nullptr;
        QListWidget *scan_unscanned_list = nullptr;
    };
    struct RealtimeWidgets {
        QLabel *realtime_status_label = nullptr;
        QLabel *realtime_reason_label = nullptr;
        QPushButton *realtime_toggle_btn = nullptr;
        QPushButton *realtime_retry_btn = nullptr;  // shown while wanted protection is not running
        QLabel *realtime_folders_label = nullptr;
        QLabel *realtime_files_label = nullptr;
        QLabel *realtime_threats_label = nullptr;
        QLabel *realtime_unscanned_label = nullptr;
    };
    struct QuarantineWidgets {
        QListWidget *quarantine_list = nullptr;
        QPushButton *restore_btn = nullptr;
        QPushButton *delete_btn = nullptr;
    };
    struct UpdatesWidgets {
        QLabel *definitions_version_label = nullptr;
        QLabel *last_update_label = nullptr;
        QLabel *update_signature_age_label = nullptr;  // warns once they are stale
        QPushButton *update_btn = nullptr;
        QLabel *update_status_label = nullptr;
        QCheckBox *auto_update_check = nullptr;
        QSpinBox *update_interval_spin = nullptr;
    };
    struct SettingsWidgets {
        QComboBox *language_combo = nullptr;
        QCheckBox *startup_check = nullptr;
        QCheckBox *tray_check = nullptr;
        QCheckBox *notifications_check = nullptr;
        QCheckBox *quarantine_check = nullptr;
        QCheckBox *archives_check = nullptr;
        QSpinBox *max_file_size_spin = nullptr;
        QListWidget *exclusions_list = nullptr;
        QPushButton *add_exclusion_btn = nullptr;
        QPushButton *remove_exclusion_btn = nullptr;
    };
    struct HistoryWidgets {
        QTableWidget *history_table = nullptr;
        QPushButton *clear_history_btn = nullptr;
    };
    struct SchedulerWidgets {
        QTableWidget *scheduler_table = nullptr;
        QPushButton *add_schedule_btn = nullptr;
        QPushButton *remove_schedule_btn = nullptr;
    };
    ShellWidgets _shell_ui;
    DashboardWidgets _dashboard_ui;
    ScanWidgets _scan_ui;
    RealtimeWidgets _realtime_ui;
    QuarantineWidgets _quarantine_ui;
    UpdatesWidgets _updates_ui;
    SettingsWidgets _settings_ui;
    HistoryWidgets _history_ui;
    SchedulerWidgets _scheduler_ui;

    // ---- Shell (ui/main_window.cpp): the frame, the tray, notifications, quitting ----
    struct PageEntry {
        const char *nav_key;
        QWidget *(MainWindow::*build)();
        const char *trace_name;
    };
    // The one list of pages, in Page order: the stack and the sidebar are made from it.
    static const PageEntry kPages[PageCount];
    void setup_ui();
    QWidget *_create_sidebar();
    void _navigate_to(int index);
    // The page at `index`, built now if it was not yet; nothing for an index out of range.
    QWidget *_page(int index);
    void _setup_status_bar();
    void setup_tray_icon();
    void setup_timers();
    // Starts a worker's thread; false when the system would not make one (no memory,
    // too many threads), with the worker not running.
    bool _start_worker(QThread *worker);
    // Set up right after the window is first shown: window icon, tray icon, engine probe.
    void _finish_start();
    // Shown once the window is up: data files that could not be read, and where they are kept.
    void _report_unreadable_files();
    // True when it was shown (on the desktop or as a tray balloon).
    bool _show_notification(const QString &title, const QString &message);
    void _tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _quit_application();
    // Ends every part once, for a quit and for the destructor alike.
    void _shut_down();
    // A quit while a scan ran: the scan goes into the history as stopped.
    void _record_scan_stopped_by_quit();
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
    // What the option controls of one built page show, for _save_settings to store.
    using OptionValues = std::vector<SettingValue>;
    struct OptionSource {
        std::function<OptionValues()> values;
        // Run after every save (the settings page makes the autostart option act).
        std::function<void()> after_save;
    };
    void _add_option_source(int page, OptionSource source);

    // ---- Dashboard page and status bar (ui/dashboard_page.cpp) ----
    struct ProtectionState;
    QWidget *_create_dashboard_page();
    StatCard *_create_stat_card(const QString &title, const QString &value, const QString &icon, QWidget *parent);
    QPushButton *_create_action_button(
        const QString &text, const QString &icon, std::function<void()> callback, QWidget *parent);
    // Today, N days ago, or never (absent, empty or unreadable).
    QString _format_last_scan_date(const std::optional<QString> &date_str) const;
    // Re-reads the protection status and the statistics (after a scan, a real-time
    // toggle, an update; also whenever the page is shown).
    void _refresh_dashboard();
    ProtectionState _protection_state() const;
    bool _is_protected() const;
    // Threats found and left where they were that are still there.
    int _threats_left_in_place() const;
    // Why no scan can run now (no engine, or no signatures: the dashboard's words);
    // empty when one can. `signatures_missing` tells the second case apart.
    QString _scan_unavailable_reason(bool *signatures_missing = nullptr) const;
    // Asks the engine for its version off the interface thread; the status bar shows
    // it when it arrives.
    void _update_engine_status();
    void _update_status_bar();
    // The protection state in words, without signs: the status bar's accessible name and the tray's tooltip.
    QString _protection_summary() const;
    void _update_tray_tooltip();

    // ---- Scan page (ui/scan_page.cpp) ----
    QWidget *_create_scan_page();
    // A start request while a scan runs: show that scan, start nothing.
    bool _refuse_start_while_scanning();
    // A scan without an engine or signatures cannot find anything: say why, and
    // offer an update when the signatures are what is missing.
    bool _refuse_start_without_signatures(const QString &title);
    void _start_scan(ScanType type, const QStringList &paths);
    // The shell's tick: the elapsed time and the count of a running scan.
    void _refresh_ui();
    void _show_scan_progress_figures();
    void _on_scan_progress(int percentage, const QString &current_file);
    void _on_threat_found(const QString &file_path, const QString &threat_name, const FilePath &path);
    void _on_threat_quarantined(const FilePath &path, bool moved);
    void _on_not_fully_scanned(const QString &file_path, UnscannedReason reason);
    void _on_scan_finished(const ScanOutcome &outcome);
    void _on_scan_error(const QString &error);
    // The history's record of the current scan when it did not end by itself (failed, or
    // stopped by a quit): what the page has counted, the time it ran.
    ScanRecord _cut_short_scan_record(ScanOutcome::End end, qint64 files_scanned) const;
    void _scan_finished_common();
    void _set_threat_state(QListWidgetItem *item, ThreatRowState state);
    // Written once per scan or action: what became of the threats it reported.
    void _save_threat_outcomes();
    void _quarantine_selected_threats();
    void _delete_selected_threats();
    void _show_threats_menu(const QPoint &position);
    // Called by _shut_down: stop a running scan and wait for its worker.
    void _stop_scan_worker_for_quit();

    // ---- Real-time protection page (ui/realtime_page.cpp) ----
    QWidget *_create_realtime_page();
    void _toggle_realtime();
    // Starts protection the setting asks for but that is not running (after a failed start).
    void _retry_wanted_protection();
    void _apply_realtime_look(bool running);
    // The two daily counts; the shell's refresh tick calls it.
    void _refresh_realtime_stats();
    // Safe from any thread: hands a copy to the interface thread before it shows anything.
    void _on_realtime_threat(const ThreatEvent &event);
    // Safe from any thread: the component's health changed.
    void _on_realtime_health_changed();
    // Shown once the window is up: why the start asked for by the setting failed.
    void _report_realtime_startup_failure();

    // ---- Quarantine page (ui/quarantine_page.cpp) ----
    QWidget *_create_quarantine_page();
    void _refresh_quarantine_list();
    void _restore_from_quarantine();
    void _delete_from_quarantine();

    // ---- Updates page (ui/updates_page.cpp) ----
    QWidget *_create_updates_page();
    // The hourly timer: an update when automatic updates are on and one is due.
    void _check_auto_update();
    void _on_update_finished(const UpdateResult &result);
    // The dashboard's update buttons: start an update, or end the running one.
    void _update_or_cancel();
    // Called by _shut_down: end a running update and wait for its worker.
    void _stop_update_worker_for_quit();

    // ---- Settings page (ui/settings_page.cpp) ----
    QWidget *_create_settings_page();
    // Writes the options of every built page (this one's five after the updates page's
    // two), whichever control changed; the shell's one save operation.
    void _save_settings();
    void _change_language();
    void _add_exclusion();
    void _remove_exclusion();

    // ---- History page (ui/history_page.cpp) ----
    QWidget *_create_history_page();
    void _refresh_history_table();
    void _clear_history();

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

    // ---- State kept between events ----
    QPointer<ScanThread> scan_thread;
    QPointer<UpdateThread> update_thread;
    std::optional<LocalDateTime> _scan_start_time;
    bool _scan_active = false;
    bool _scan_shutting_down = false;
    int _scan_threat_count = 0;
    int _scan_unscanned_count = 0;
    // What became of reported threats since the last save: blocked ones, and the paths
    // dealt with or left in place.
    qint64 _threats_blocked_pending = 0;
    QList<FilePath> _threats_resolved_pending;
    QList<FilePath> _threats_left_pending;
    // From update_definitions until the worker's outcome has been shown.
    bool _update_running = false;
    bool _update_feedback = false;
    bool _started = false;
    bool _quitting = false;
    bool _shut_down_done = false;
    bool _restart_requested = false;
    QWidget *_pages[PageCount] = {};
    std::map<int, OptionSource> _option_sources;
    // The desktop's notification service; made on the first notification.
    std::unique_ptr<DesktopNotifier> notifier;
    // "ClamAV 1.4.6", or why there is none; empty until the version has arrived.
    QString _engine_status_text;
    QPointer<EngineProbe> _engine_probe;
    // Why the start at program start-up failed, when real_time_protection asked for one.
    std::optional<RealtimeStartResult> realtime_startup_failure;
    // Why the last start of wanted protection failed; none once it runs or is switched off.
    std::optional<RealtimeStartResult> _realtime_start_failure;
    bool _realtime_degraded_notified = false;
};

}  // namespace tolvane
