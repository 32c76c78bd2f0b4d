#pragma once

#include "realtime/engine_host.h"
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
// watches, the queue they fill, the settings and the hold on the resident engine.
// Scanning runs on a thread of its own (RealtimeScanner), so events are read while
// a batch is being scanned.
class RealtimeWorker : public QObject {
public:
    explicit RealtimeWorker(RealtimeProtection &owner);
    ~RealtimeWorker() override;

    RealtimeStartResult setup();
    void shutdown();
    QStringList watched_folders() const;

private:
    void _queue(const QByteArray &file);
    void _settings_changed();

    RealtimeProtection &_owner;
    RealtimeFilter _filter;
    std::unique_ptr<FolderWatcher> _watcher;
    ScanQueue _scan_queue;
    std::unique_ptr<RealtimeScanner> _scanner;
    int _config_listener = 0;
    EngineHost::Use _engine;  // held while protection runs
};

}  // namespace tolvane
