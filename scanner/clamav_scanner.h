#pragma once

#include "scanner/quarantine_store.h"
#include "scanner/scan_output.h"
#include "scanner/scan_request.h"
#include "utils/platform.h"

#include <QLoggingCategory>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace tolvane {

class Config;
class QuarantineStore;

// An engine's look at an open descriptor: true when it holds a threat, false when it is
// clean, nothing when the engine could not tell.
using DescriptorCheck = std::function<std::optional<bool>(int fd)>;

// A threat an engine reported by name, to be acted on (see quarantine_reported).
struct ReportedThreat {
    FilePath path;
    DescriptorCheck check;
    FileIdentity read;
};

// A scan's start on the file system's own clock, and its roots: a file that, with
// every folder from its root down, has not changed since then (no rename, no write)
// is the file the engine read when it reported it by name.
struct ScanWindow {
    qint64 start_ns = 0;
    QList<QByteArray> roots;

    // Now, on the clock the file system stamps changes with.
    static qint64 now_ns();
};

// The adapter's logger "Tolvane"; its failures go out at critical level.
Q_DECLARE_LOGGING_CATEGORY(tolvane_log)

// One scan of one path or of several roots, pulled event by event, with the settings
// it was made with (nothing is read from the settings store). Nothing happens
// until the first next(); that call checks the paths, counts their files and starts
// the engine once for all of them. A root that does not exist gives its "error" event
// first and is left out; once the engine has ended, every root it scanned gets its
// closing event, in the order given, each with the whole run's files_scanned.
// next(), files_scanned() and destruction belong to the thread that pulls the
// events; request_stop() may be called from any thread. Destroying the run (or
// stopping it) ends the engine: terminate, kill after two seconds, reap.
class ScanRun {
public:
    ScanRun(ScanRun &&) noexcept;
    ScanRun &operator=(ScanRun &&) noexcept;
    ~ScanRun();

    // The next event, or nothing once the sequence has ended (after the closing
    // events, or after a stop). Blocks while the engine prints nothing, but checks
    // for a stop request several times a second.
    std::optional<ScanEvent> next();

    // Thread-safe. The run ends its engine at the next check and then ends without
    // a closing event.
    void request_stop();
    bool stop_requested() const;

    // Per-file result lines read so far; the closing event carries the final count.
    qint64 files_scanned() const;

private:
    friend class ClamAVScanner;
    struct Impl;
    explicit ScanRun(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// Adapter to the ClamAV command-line scanner: finds it, reports its version, runs
// scans and keeps the quarantine. Members are fixed at construction, so any thread
// may scan at the same time; the quarantine serialises its own operations. A run
// keeps what it needs of the adapter (it may outlive it), but reads the settings
// store when it starts, so the store must outlive the run.
class ClamAVScanner {
    // First, so it is set before the members derived from it.
    Platform _platform;

public:
    explicit ClamAVScanner(Config &config, Platform platform = Platform::current());
    ~ClamAVScanner();
    ClamAVScanner(const ClamAVScanner &) = delete;
    ClamAVScanner &operator=(const ClamAVScanner &) = delete;

    bool is_available() const;
    // The engine's version line, or "Unknown (error: …)"; waits at most 10 seconds.
    QString get_version() const;

    // A lazy run over `path` with `settings`. The optional stop token (or flag, which
    // must outlive the run) is checked like request_stop().
    ScanRun scan(const QString &path, const ScanSettings &settings, std::stop_token stop = {}) const;
    ScanRun scan(const QString &path, const ScanSettings &settings, const std::atomic<bool> &stop_flag) const;
    // One engine run over all `paths` (one signature load); the events of each root as
    // a scan of it alone would give them.
    ScanRun scan(const QStringList &paths, const ScanSettings &settings, std::stop_token stop = {}) const;
    ScanRun scan(const QStringList &paths, const ScanSettings &settings, const std::atomic<bool> &stop_flag) const;
    // The first event that settles the result of scanning one file (Infected, Complete
    // or Error), or an Unknown event.
    ScanEvent scan_file(const QString &path, const ScanSettings &settings) const;

    // What an engine command line for `settings` holds besides its targets: this
    // engine, and our database when it holds signature files (decided now).
    ScanCommand engine_command(const ScanSettings &settings) const;
    // The engine command line for scanning `targets` with `settings`.
    QStringList scan_command(const ScanSettings &settings, const QStringList &targets) const;

    // The program's own folders in the data directory (see ScanSettings::own_data_dirs).
    static QStringList own_data_dirs(const Config &config);

    // Files under `path` for progress: 1 for a file, otherwise non-directory entries
    // of the tree without entering linked directories; returns as soon as the count
    // passes 10000; at least 1.
    static qint64 _count_files(const QString &path);

    bool quarantine_file(const QString &file_path);
    bool delete_file(const QString &file_path);
    // For a path as its exact bytes (ScanEvent::path): names that are not UTF-8 too.
    bool quarantine_path(const FilePath &file_path);
    bool delete_path(const FilePath &file_path);
    // Moves the file a scan holds open, and only it (see QuarantineStore::quarantine_scanned).
    QuarantineOutcome quarantine_scanned(const ScannedFile &file);
    // For a threat an engine reported by name: the file now at that name is opened as
    // a scan opens files and moved only when `check` (the command-line engine when
    // empty) finds a threat in that very descriptor. A link on the way, something that
    // is not a regular file, or a clean file at the name: Changed, left in place.
    // With `window`, a file untouched since the scan began needs no second look by the
    // command-line engine (a load of all signatures).
    // With a valid `read` (the identity of the descriptor the engine read), only that
    // file is moved and no engine needs to look again.
    QuarantineOutcome quarantine_reported(const FilePath &file_path, const DescriptorCheck &check = {},
        const ScanWindow *window = nullptr, const FileIdentity &read = {});
    // Several threats at once, answered in their order: the quarantine waits for the
    // disk once for all of them.
    std::vector<QuarantineOutcome> quarantine_reported(const std::vector<ReportedThreat> &threats);
    // The command-line engine's look at an open descriptor (as its standard input).
    std::optional<bool> check_descriptor(int fd) const;
    bool restore_from_quarantine(const QString &entry_name);
    // The same, telling where the file went or why it could not go back.
    RestoreOutcome restore_quarantined(const QString &entry_name);
    // Where a restore of the entry would put it now (see QuarantineStore).
    FilePath restore_destination(const QString &entry_name);
    // Removes an entry and its metadata file.
    bool delete_from_quarantine(const QString &entry_name);
    // Returns once the quarantine's start-up work (done beside start-up) has ended;
    // every quarantine operation waits for it by itself.
    void wait_for_quarantine_start_up() const;

    Config &config;
    const QString clamav_dir;
    const QString clamscan_path;
    const QString database_dir;

    const Platform &platform() const { return _platform; }

    QString _find_clamav() const;
    QString _get_clamscan_path() const;
    QString _get_database_dir() const;
    // engine_command for an engine and database given as they are (a run keeps them).
    static ScanCommand _engine_command(
        const QString &clamscan_path, const QString &database_dir, bool windows, const ScanSettings &settings);

private:
    // The file now at `file_path` when it is the one that holds the threat (see
    // quarantine_reported); otherwise what to answer.
    std::variant<ScannedFile, QuarantineOutcome> _confirm_reported(const QByteArray &file_path,
        const DescriptorCheck &check, const ScanWindow *window, const FileIdentity &read) const;
    ScanRun _make_run(
        const QStringList &paths, const ScanSettings &settings, std::function<bool()> external_stop) const;

    std::unique_ptr<QuarantineStore> _quarantine;
};

}  // namespace tolvane
