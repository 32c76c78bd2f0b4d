#pragma once

#include "realtime/realtime_rules.h"
#include "scanner/engine_limits.h"
#include "utils/fs_path.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace tolvane {

class ClamAVScanner;
class Config;
class EngineHost;
class ResidentEngine;
class RealtimeScanner;
class RealtimeWorker;

// One threat found by real-time protection, handed to on_threat_detected by value.
// What was done with a file real-time protection reported: Reported when
// quarantine_threats is off and it was left in place; NotFullyScanned for a file the
// engine could not look at in full (no threat: nothing was moved).
enum class ThreatAction { Quarantined, QuarantineFailed, Reported, NotFullyScanned };

// Why a threat could not be moved into the quarantine.
enum class MoveFailure {
    Gone,  // the file was no longer there
    FolderNotWritable,  // its folder does not let the file be taken away
    StoreNotWritable,  // the quarantine folder cannot be written
    Changed,  // the file at that name was not the one the engine read
    Other,
};

struct ThreatEvent {
    QString threat_name;  // the signature name the engine reported; empty for NotFullyScanned
    FilePath file_path;  // where the file was found: its exact bytes, display() to show
    ThreatAction action = ThreatAction::Reported;
    // QuarantineFailed: why the move failed. NotFullyScanned: why the engine did not
    // look at the file in full. The window tells either in words.
    std::optional<MoveFailure> move_failure;
    std::optional<UnscannedReason> unscanned;
};

struct RealtimeStats {
    int files_monitored_today = 0;  // files scanned since local midnight
    int threats_blocked_today = 0;  // threats quarantined since local midnight
    int not_fully_scanned_today = 0;  // files the engine could not look at in full
};

// Running, but not protecting everything it should. Each problem is told apart (more
// than one may hold at once); the window tells them in words.
struct RealtimeHealth {
    bool engine_failing = false;  // no engine could scan the last batch
    int unwatched_folders = 0;  // folders that should be watched and are not
    FilePath unwatched_example;  // one of them
    // Any of the problems above.
    bool degraded() const { return engine_failing || unwatched_folders > 0; }
    friend bool operator==(const RealtimeHealth &, const RealtimeHealth &) = default;
};

// Why start() did not start protection.
enum class RealtimeStartFailure {
    NoEngine,  // ClamAV is not installed
    NoSignatures,  // every scan would fail
    NoFolder,  // neither the Downloads folder nor a removable-media root exists
    WatchLimit,  // the system's limit on watches or watchers was reached
    WatchFailed,  // a folder could not be watched: `folder`, and `error` says why
};

// Whether start() really started protection; when not, why, with the outside detail as
// data. The window tells it in words.
struct RealtimeStartResult {
    bool ok = false;
    RealtimeStartFailure failure = RealtimeStartFailure::NoEngine;  // when not ok
    FilePath folder;  // WatchFailed
    QString error;  // WatchFailed: the system's words
    explicit operator bool() const { return ok; }
    static RealtimeStartResult started() { return { true, {}, {}, {} }; }
    static RealtimeStartResult failed(RealtimeStartFailure why, FilePath folder = {}, QString error = {})
    {
        return { false, why, std::move(folder), std::move(error) };
    }
    // In English, for logs and test diagnostics; empty when it started.
    QString log_text() const;
};

// What tests (and other systems) can change about where and how the component works.
struct RealtimeOptions {
    // Mount roots of removable media; empty means /media/$USER and /run/media/$USER.
    QStringList removable_roots;
    // clamd executable; empty means the one on PATH. A path that does not exist
    // switches the resident engine off (everything goes to clamscan).
    QString clamd_path;
    // The longest that files which keep arriving are gathered into one batch; a file
    // that arrives after this long without another is scanned at once.
    int batch_delay_ms = 300;
    // Use the QFileSystemWatcher fallback even where inotify exists.
    bool force_fallback_watcher = false;
    // Start the resident engine while protection runs (when clamd is installed).
    bool use_resident_engine = true;
    // The program's one engine, shared with on-demand scans; when null, protection
    // keeps an engine of its own from clamd_path, stopped with protection.
    std::shared_ptr<EngineHost> engine_host;
};

// Watches the Downloads folder and removable drives while protection is on and
// scans what lands there: one thread of its own reads the events, another scans.
// All public operations may be called from any thread; the threat and health
// callbacks are called from the component's threads and must not block (the
// window queues them onto the interface thread).
class RealtimeProtection {
public:
    using ThreatCallback = std::function<void(const ThreatEvent &)>;

    RealtimeProtection(
        ClamAVScanner &scanner, Config &config, ThreatCallback on_threat_detected, RealtimeOptions options = {});
    ~RealtimeProtection();
    RealtimeProtection(const RealtimeProtection &) = delete;
    RealtimeProtection &operator=(const RealtimeProtection &) = delete;

    // Sets up every watch before it returns; the resident engine comes up in the
    // background afterwards. Starting while running is a success that does nothing.
    RealtimeStartResult start();
    // Ends every watch, the resident engine and the component's thread. No threat is
    // reported once it returns. Harmless when protection never started.
    void stop();
    bool is_running() const;
    RealtimeStats get_stats() const;

    // The resident engine while it is up or still loading its signatures, else null.
    // Scans through it are thread-safe and may run on any thread (e.g. the on-demand
    // scan worker); resident_scan waits while it loads (bounded by its load deadline)
    // and gives up at once when its start fails. The shared pointer keeps it usable
    // even when protection stops meanwhile (such a scan then fails and the caller
    // falls back to clamscan).
    std::shared_ptr<ResidentEngine> resident_engine() const;
    // Tells the resident engine to load new signatures (after a successful update).
    // Does nothing when it is not running.
    void reload_signatures();
    // The engine host protection takes its engine from (null without a resident engine).
    const std::shared_ptr<EngineHost> &engine_host() const { return _host; }

    // Folders watched right now.
    QStringList watched_folders() const;
    // The folders protection was asked to watch (Downloads, removable-media roots
    // that exist), as resolved at start; empty while stopped.
    QStringList protected_folders() const;

    RealtimeHealth health() const;
    // Called from the component's threads whenever health() changes; must not block.
    void set_on_health_changed(std::function<void()> callback);

    // A file the user just restored from the quarantine: not quarantined again while
    // it keeps its device, inode, size and modification time.
    // By the exact path bytes: a name that is not UTF-8 does not survive text.
    void trust_restored_file(const FilePath &path);
    // Before the restore moves the file back: what appears at `path` is left alone until
    // trust_restored_file names it (or end_restore, when the restore failed), so the
    // watcher cannot catch the file between the move and the trust.
    void begin_restore(const FilePath &path);
    void end_restore(const FilePath &path);

private:
    friend class RealtimeWorker;
    friend class RealtimeScanner;
    void _set_engine_failing(bool failing);
    void _set_unwatched(int count, const FilePath &example);
    // Runs `change` on the problems under the lock; tells the listener when they changed.
    void _change_health(const std::function<void(RealtimeHealth &)> &change);
    bool _is_trusted(const QByteArray &path, const FileStamp &stamp);
    std::shared_ptr<ResidentEngine> _engine_for_scans() const;
    // The engine is being started again with settings that just changed.
    bool _engine_outdated() const;
    void _count_scanned(int files);
    // While more threats wait, the store's count is written once they are done.
    void _count_threats(int threats, bool more_waiting = false);
    void _count_unscanned();
    void _note_threats_left(const QList<FilePath> &paths);
    void _roll_day_locked() const;
    // Shuts the worker down and joins the thread; _lifecycle_lock is held.
    void _end_thread_locked();
    // From the component's thread: report unless stop() has begun.
    void _report(const ThreatEvent &event);

    ClamAVScanner &_scanner;
    Config &_config;
    ThreatCallback _on_threat_detected;
    RealtimeOptions _options;

    mutable std::mutex _lifecycle_lock;  // start/stop
    QThread *_thread = nullptr;
    RealtimeWorker *_worker = nullptr;
    std::atomic<bool> _running { false };
    std::atomic<bool> _stopping { false };

    std::shared_ptr<EngineHost> _host;

    mutable std::mutex _health_lock;
    RealtimeHealth _problems;  // `degraded` is made by health()
    std::function<void()> _on_health_changed;

    mutable std::mutex _trust_lock;
    QHash<QByteArray, FileStamp> _trusted;  // by path bytes
    QSet<QByteArray> _restoring;  // by path bytes, as the watcher reports them

    mutable std::mutex _folders_lock;
    QStringList _protected_folders;

    mutable std::mutex _stats_lock;
    mutable RealtimeStats _stats;
    mutable qint64 _stats_day = 0;  // Julian day of the counts
    bool _count_unsaved = false;  // on the thread that moves threats
    std::atomic<bool> _monitored_unsaved { false };  // set by the scanning thread, read by stop()
};

}  // namespace tolvane
