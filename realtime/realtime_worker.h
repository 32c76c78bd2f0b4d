#pragma once

#include "realtime/folder_watcher.h"
#include "realtime/realtime_protection.h"
#include "realtime/realtime_rules.h"
#include "realtime/resident_engine.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <memory>

class QTimer;

namespace tolvane {

// Everything real-time protection does, on the component's own thread: the
// watches, the batches, the scans, the quarantine and the resident engine.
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
    void _scan_batch();
    bool _should_scan(const QString &file) const;
    // Scans through the resident engine; files it could not answer stay in `files`.
    void _scan_resident(QStringList &files);
    void _scan_clamscan(const QStringList &files);
    void _handle_result(const ScanEvent &event, const QSet<QString> &batch, QSet<QString> &reported);
    void _start_resident();
    QString _resident_database_dir() const;
    QString _find_clamd() const;

    RealtimeProtection &_owner;
    RealtimeFilter _filter;
    std::unique_ptr<FolderWatcher> _watcher;
    QTimer *_batch_timer = nullptr;
    QStringList _batch;
    QSet<QString> _batched;
    std::unique_ptr<ResidentEngineProcess> _resident;
    QString _resident_db;
    int _resident_restarts = 0;
    bool _resident_was_ready = false;
};

}  // namespace tolvane
