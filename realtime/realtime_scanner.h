#pragma once

#include "realtime/realtime_rules.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvane {

class RealtimeProtection;
class ResidentEngine;
struct ScanEvent;

// Files waiting to be scanned: filled by the watching thread, drained by the scanning
// thread, so events are read while a batch is scanned. A file already waiting is not
// queued twice.
class ScanQueue {
public:
    void push(const QString &path);
    // Waits for a file, then (when the queue was empty) delay_ms more to gather the
    // files that come with it; returns at most max files, oldest first. Empty once
    // closed.
    QStringList take(int delay_ms, int max);
    void close();
    qsizetype size() const;

private:
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::deque<QString> _files;
    QSet<QString> _queued;
    bool _closed = false;
};

// The scanning thread of real-time protection: takes batches from the queue, applies
// the settings as they are at that moment, scans through the resident engine (waiting
// for it while it loads) or clamscan, and handles what is found.
class RealtimeScanner {
public:
    RealtimeScanner(RealtimeProtection &owner, ScanQueue &queue);
    ~RealtimeScanner();
    // Returns once the queue is closed and the batch in hand is done or abandoned.
    void join();

private:
    void _run();
    void _scan_batch(const QStringList &batch);
    bool _scan_resident(const std::shared_ptr<ResidentEngine> &engine, QStringList &files);
    bool _scan_clamscan(const QStringList &files);
    void _handle_result(const ScanEvent &event, const QSet<QString> &batch, QSet<QString> &reported);
    QString _quarantine_failure(const QString &file) const;

    RealtimeProtection &_owner;
    ScanQueue &_queue;
    RealtimeFilter _filter;
    // Files scanned and how they were then: an unchanged file reported again (after a
    // catch-up walk) is not scanned twice.
    QHash<QString, FileStamp> _scanned;
    int _failed_batches = 0;
    std::thread _thread;
};

}  // namespace tolvane
