#pragma once

#include "utils/clock.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvane {

class ClamAVScanner;
class ResidentEngine;
struct ScanEvent;

// Runs one on-demand scan on its own thread: pulls the events of one engine run over
// all its paths and reaches the window only through its four signals (queued).
// Progress is coalesced to at most one signal per PROGRESS_INTERVAL_MS, the latest
// event winning; threats are always forwarded.
class ScanThread : public QThread {
    Q_OBJECT

public:
    static constexpr int PROGRESS_INTERVAL_MS = 50;

    ScanThread(ClamAVScanner &scanner, QStringList paths, QObject *parent = nullptr);

    // Any thread. The running engine is ended within a second, also while it prints
    // nothing; the scan then ends through `finished` with what was counted.
    void stop();
    bool stop_requested() const { return _stop_requested.load(); }

    // Valid once `finished` has been emitted: "<path>: <reason>" for every path
    // whose scan failed.
    QStringList failed_paths() const { return _failed_paths; }

    ClamAVScanner &scanner;
    const QStringList paths;
    // While real-time protection keeps its resident engine up, the paths are scanned
    // through it (no engine start per scan); one command-line run otherwise.
    std::shared_ptr<ResidentEngine> resident_engine;
    QStringList excluded_paths;
    // Set before start: each reported threat is moved into the quarantine here, right
    // after the engine reports it and before threat_found goes out, so the file work
    // of a flood of threats never runs on the interface thread.
    bool quarantine_threats = false;
    // Any thread: whether this worker's quarantine of file_path worked; nothing when
    // it did not try (quarantine_threats off, or not reported yet).
    std::optional<bool> quarantine_outcome(const QByteArray &file_path) const;

signals:
    void progress(int percentage, const QString &file);
    // `file_path` is for showing; `path` holds the file's exact bytes, to act on.
    void threat_found(const QString &file_path, const QString &threat_name, const QByteArray &path);
    // Distinct from QThread::finished, which reports the end of the thread itself.
    void finished(int total_files, int threats_found, int duration);
    void error(const QString &description);

protected:
    void run() override;

private:
    void _run_scan();
    bool _scan_with_resident_engine(const std::function<bool(const ScanEvent &)> &handle, qint64 &files);

    std::atomic<bool> _stop_requested { false };
    LocalDateTime _start_time;
    QStringList _failed_paths;
    mutable std::mutex _outcomes_lock;
    QHash<QByteArray, bool> _quarantine_outcomes;
};

}  // namespace tolvane
