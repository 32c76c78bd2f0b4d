#pragma once

// For widget tests only: typed access to the window's widgets and parts, which it
// keeps to itself. Tests act through the window's operations, signals and widgets.
#include "ui/main_window.h"

namespace tolvane::test {

struct MainWindowProbe {
    explicit MainWindowProbe(MainWindow &window)
        : w(window)
        , shell(window._shell_ui)
        , dashboard(window._dashboard_ui)
        , scan(window._scan_ui)
        , realtime(window._realtime_ui)
        , quarantine(window._quarantine_ui)
        , updates(window._updates_ui)
        , settings(window._settings_ui)
        , history(window._history_ui)
        , scheduler(window._scheduler_ui)
        , parts { window.scanner.get(), window.updater.get(), window.engine_host.get(), window.realtime.get(),
            window.scheduler.get() }
    {
    }

    // The page at `page` once it has been built, else null.
    QWidget *built_page(MainWindow::Page page) const { return w._pages[page]; }

    // The workers of the last scan and update, while they are kept.
    const QPointer<ScanThread> &scan_thread() const { return w.scan_thread; }
    const QPointer<UpdateThread> &update_thread() const { return w.update_thread; }
    // Whether a tray is there, asked at every close.
    std::function<bool()> &system_tray_available() const { return w.system_tray_available; }

    MainWindow &w;
    const MainWindow::ShellWidgets &shell;
    const MainWindow::DashboardWidgets &dashboard;
    const MainWindow::ScanWidgets &scan;
    const MainWindow::RealtimeWidgets &realtime;
    const MainWindow::QuarantineWidgets &quarantine;
    const MainWindow::UpdatesWidgets &updates;
    const MainWindow::SettingsWidgets &settings;
    const MainWindow::HistoryWidgets &history;
    const MainWindow::SchedulerWidgets &scheduler;
    // The components the window drives.
    struct Parts {
        ClamAVScanner *scanner;
        DefinitionUpdater *updater;
        EngineHost *engine_host;
        RealtimeProtection *realtime;
        ScanScheduler *scheduler;
    } parts;
};

inline MainWindowProbe ui(MainWindow &window)
{
    return MainWindowProbe(window);
}

}  // namespace tolvane::test
