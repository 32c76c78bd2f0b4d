#pragma once

#include "scanner/scan_outcome.h"
#include "scanner/scan_request.h"
#include "utils/clock.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

class ClamAVScanner;
class ResidentEngine;
struct ScanEvent;
struct FileIdentity;

// Runs one on-demand scan on its own thread: pulls the events of one engine run over
// all its paths, reading nothing but its request, and reaches the window only through its signals (queued). Progress is
// coalesced to at most one signal per PROGRESS_INTERVAL_MS, the latest event
// winning; threats are always forwarded.
class ScanThread : public QThread {
    Q_OBJECT

public:
    static constexpr int PROGRESS_INTERVAL_MS = 50;

    ScanThread(ClamAVScanner &scanner, ScanRequest request, QObject *parent = nullptr);

    // Any thread. The running engine is ended within a second, also while it prints
    // nothing; the scan then ends as Stopped with what was counted.
    void stop();
    bool stop_requested() const { return _stop_requested.load(); }

    // Any thread: files the engine has reported on so far (the page shows it moving).
    qint64 files_so_far() const { return _files_so_far.load(); }

    ClamAVScanner &scanner;
    const ScanRequest request;

signals:
    void progress(int percentage, const QString &file);
    // The resident engine is still loading its signatures: the scan waits for it.
    void engine_loading();
    // `file_path` is for showing; `path` holds the file's exact bytes, to act on.
    void threat_found(const QString &file_path, const QString &threat_name, const tolvane::FilePath &path);
    // Right after threat_found when the request quarantines: whether the file (its exact
    // bytes, as in threat_found) was moved.
    void threat_quarantined(const tolvane::FilePath &path, bool moved);
    // A file or folder the engine could not look at in full, and why; no threat,
    // nothing is moved.
    void not_fully_scanned(const QString &file_path, tolvane::UnscannedReason reason, const tolvane::FilePath &path);
    // Instead of threat_quarantined: the file at that name turned out not to be the one
    // the engine read (swapped, or reached through a link now); it was left in place.
    void threat_changed(const tolvane::FilePath &path);
    // Once, when the scan has ended, however it ended (QThread::finished is the end
    // of the thread itself).
    void scan_ended(const tolvane::ScanOutcome &outcome);

protected:
    void run() override;

private:
    std::function<std::optional<bool>(int)> descriptor_check() const;
    void _run_scan();
    bool _scan_with_resident_engine(
        const std::function<bool(const ScanEvent &, const FileIdentity &)> &handle, qint64 &files);

    std::atomic<bool> _stop_requested { false };
    std::atomic<qint64> _files_so_far { 0 };
    std::shared_ptr<ResidentEngine> _engine;  // the resident engine this scan uses
    LocalDateTime _start_time;
};

}  // namespace tolvane
