#pragma once

#include "realtime/engine_host.h"
#include "realtime/folder_watcher.h"
#include "realtime/realtime_protection.h"
#include "realtime/realtime_rules.h"
#include "realtime/realtime_scanner.h"
#include "realtime/resident_engine.h"
#include "utils/thread_inbox.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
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
    // Ends everything the worker shares with other threads; nothing shared is touched
    // after it (the destructor runs later, after the owner stopped waiting).
    void shutdown();
    QStringList watched_folders() const;
    // How other threads hand it work (see ThreadInbox).
    ThreadInbox &inbox() { return *_inbox; }
    // Has the scanning thread find out whether an engine answers.
    void check_engine();

private:
    void _queue(const QByteArray &file);
    void _settings_changed();

    RealtimeProtection &_owner;
    ThreadInbox *_inbox;  // a child: it moves to the worker's thread with it
    bool _shut_down = false;
    RealtimeFilter _filter;
    std::unique_ptr<FolderWatcher> _watcher;
    ScanQueue _scan_queue;
    std::unique_ptr<RealtimeScanner> _scanner;
    int _config_listener = 0;
    QTimer *_engine_checks = nullptr;
    int _checks_skipped = 0;
    EngineHost::Use _engine;  // held while protection runs
};

}  // namespace tolvane
