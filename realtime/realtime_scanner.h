#pragma once

#include "realtime/realtime_rules.h"
#include "realtime/threat_mover.h"
#include "scanner/scan_output.h"
#include "scanner/scan_request.h"
#include "scanner/scanned_file.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace tolvane {

class RealtimeProtection;
class ResidentEngine;

// Files waiting to be scanned: filled by the watching thread, drained by the scanning
// thread, so events are read while a batch is scanned. A file already waiting is not
// queued twice. Paths are their exact bytes: names need not be UTF-8.
//
// A file that comes into a quiet queue (nothing arrived for delay_ms) is handed over at
// once. While files keep arriving they are gathered: handed over when arrivals pause
// for a moment, when a batch is full, and at the latest delay_ms after the oldest of
// them arrived, so a stream that never pauses is still scanned every moment.
class ScanQueue {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // How long arrivals must pause before a gathered batch goes (at most delay_ms):
    // longer than the gaps between the files of one unpacking or copy, short beside
    // the time a user waits for a verdict.
    static constexpr std::chrono::milliseconds kSettle { 25 };

    // Not a file: asks the scanning thread whether an engine answers at all (see
    // RealtimeScanner), so protection is not shown as working while none could scan.
    static inline const QByteArray kEngineCheck {};

    // now: the clock arrivals are stamped and waits measured with; tests step it.
    explicit ScanQueue(std::function<TimePoint()> now = &std::chrono::steady_clock::now);
    void push(const QByteArray &path);
    // Waits until files are due (see due()), then returns at most max of them, oldest
    // first. Empty once closed.
    QList<QByteArray> take(int delay_ms, int max);
    // When the waiting files are to be handed over; nothing while none wait.
    std::optional<TimePoint> due(int delay_ms, int max) const;
    void close();
    qsizetype size() const;

private:
    struct Waiting {
        QByteArray path;
        TimePoint arrived;
        // Since the arrival before it; nothing for the first file the queue ever had.
        std::optional<std::chrono::steady_clock::duration> gap;
    };
    std::optional<TimePoint> _due_locked(int delay_ms, int max) const;

    const std::function<TimePoint()> _now;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::deque<Waiting> _files;
    QSet<QByteArray> _queued;
    std::optional<TimePoint> _last_arrival;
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
    // Whether an engine can scan now: the resident one answers (once it has loaded), or
    // clamscan reads a small file of our own. Sets the failing state either way.
    void _check_engine();
    using Batch = QSet<QByteArray>;
    void _scan_batch(const QList<QByteArray> &batch);
    bool _scan_resident(const std::shared_ptr<ResidentEngine> &engine, QList<QByteArray> &files);
    bool _scan_clamscan(const QList<QByteArray> &files);
    bool _scan_through_links(
        const QList<QByteArray> &files, const ScanSettings &settings, const Batch &batch, Batch &reported);
    // One engine run; nothing when it did not run to its end (not started, stopped).
    std::optional<bool> _run_clamscan(
        ScanCommand command, const QStringList &targets, ScanLineState &state, const Batch &batch, Batch &reported);
    // `read`: the identity of the descriptor the engine read, when it read one.
    void _handle_result(const ScanEvent &event, const Batch &batch, Batch &reported, const FileIdentity &read = {});
    // On the mover's thread: quarantines threats, counts and reports them.
    void _handle_threats(std::vector<ThreatMover::Found> &group);
    // Threats moved together; more_in_hand: others follow at once.
    void _handle_group(std::span<ThreatMover::Found> group, bool more_in_hand);
    MoveFailure _quarantine_failure(const QByteArray &file) const;
    // How the quarantine has an engine confirm a threat in the descriptor it opened.
    std::function<std::optional<bool>(int)> _descriptor_check() const;

    RealtimeProtection &_owner;
    ScanQueue &_queue;
    RealtimeFilter _filter;
    // Files scanned and how they were then: an unchanged file reported again (after a
    // catch-up walk) is not scanned twice.
    QHash<QByteArray, FileStamp> _scanned;
    int _failed_batches = 0;
    ThreatMover _mover;
    std::thread _thread;
};

}  // namespace tolvane
