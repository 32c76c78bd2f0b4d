#pragma once

#include "realtime/folder_watcher.h"
#include "realtime/realtime_protection.h"
#include "realtime/realtime_rules.h"
#include "realtime/realtime_scanner.h"
#include "realtime/resident_engine.h"

#include <QObject>
#include <QStringList>
#include <memory>

namespace tolvane {

// The watching side of real-time protection, on the component's own thread: the
// watches, the queue they fill, the settings and the resident engine's process.
// Scanning runs on a thread of its own (RealtimeScanner), so events are read while
// a batch is being scanned.
class RealtimeWorker : public QObject {
public:
    explicit RealtimeWorker(RealtimeProtection &owner);
    ~RealtimeWorker() override;

    RealtimeStartResult setup();
    void shutdown();
    void reload_signatures();
    QStringList watched_folders() const;

private:
    void _queue(const QString &file);
    void _settings_changed();
    void _start_resident();
    void _restart_resident();
    QString _resident_database_dir() const;
    QString _find_clamd() const;
    QString _runtime_base() const;

    RealtimeProtection &_owner;
    RealtimeFilter _filter;
    std::unique_ptr<FolderWatcher> _watcher;
    ScanQueue _scan_queue;
    std::unique_ptr<RealtimeScanner> _scanner;
    int _config_listener = 0;
    std::unique_ptr<ResidentEngineProcess> _resident;
    QString _resident_db;
    QString _private_dir;  // holds clamd's socket and scratch files; ours alone
    int _resident_restarts = 0;
    bool _resident_was_ready = false;
};

}  // namespace tolvane
