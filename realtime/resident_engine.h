#pragma once

#include "realtime/realtime_rules.h"
#include "scanner/scan_output.h"
#include "scanner/scanned_file.h"
#include "utils/thread_inbox.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QProcess;
class QTimer;

namespace tolvane {

// Client side of the private clamd that real-time protection keeps running: a
// socket path and whether the engine answers. Every operation opens its own
// connection on the calling thread, so any thread may use it at the same time.
// The socket's folder must be private to this user (checked before every
// connection): an engine answering from anywhere else could say "OK" to anything.
//
// On-demand scans use it like this (the scan worker, with `realtime` the component):
//     if (auto engine = realtime.resident_engine())
//         if (resident_scan(*engine, path, exclusions, stop, on_event))
//             return;  // done through the resident engine, same events as ScanRun
//     ... otherwise scan with ClamAVScanner::scan as usual
class ResidentEngine {
public:
    explicit ResidentEngine(QString socket_path);

    const QString &socket_path() const { return _socket_path; }

    enum class State { Starting, Up, Down };
    State state() const;
    void set_state(State state);
    // True while the engine has answered and has not been stopped or lost.
    bool is_up() const { return state() == State::Up; }
    void set_up(bool up) { set_state(up ? State::Up : State::Down); }
    // While the engine is loading its signatures: waits until it answers (true) or
    // its start fails, it is stopped or `stop` says so (false). The engine's own load
    // deadline bounds the wait; max_ms bounds it further when positive.
    bool wait_until_ready(const std::function<bool()> &stop = {}, int max_ms = 0) const;

    // Whether the socket's folder is private to this user; why not in `why`.
    bool socket_dir_is_private(QString *why = nullptr) const;
    // The folder the engine unpacks archives in (empty: its default). An engine that
    // cannot make its scratch folder there answers "OK" for files it never read.
    void set_scratch_dir(QString dir) { _scratch_dir = std::move(dir); }
    // The engine said so (its output): it is not asked for a while (a full folder may
    // empty again), and then only while the folder can be used.
    void note_scratch_failure();
    // Whether scans may be sent: the socket's folder private, the scratch folder usable
    // and not reported failing a moment ago.
    bool usable(QString *why = nullptr) const;
    static constexpr qint64 SCRATCH_DISTRUST_MS = 30000;
    // Called (from the scanning thread) when the engine stopped answering within the
    // deadline, after the engine was marked down. Must not block.
    void set_on_hung(std::function<void()> on_hung);

    // PING answered with PONG within timeout_ms.
    bool ping(int timeout_ms = 1000) const;
    // Asks the engine to load the signatures again; true when it agreed.
    bool reload() const;

    // The engine's verdict on the open file `fd` (see fildes_verdict), or nothing when
    // it could not be asked or gave no answer within the deadline for the file's size.
    std::optional<QByteArray> scan_descriptor(int fd) const;
    // The same as a check for the quarantine: true for a threat, false when clean.
    std::optional<bool> descriptor_holds_threat(int fd) const;

    struct Result {
        bool ok = true;
        bool hung = false;  // no answer within the deadline: the engine was given up
        QString error;  // why the engine could not be used (connection lost, refused, ...)
    };
    // Scans each file (absolute paths, as bytes) and hands over each file with the
    // engine's verdict on it ("OK", "<signature> FOUND", "<reason> ERROR"), in the order
    // the engine finishes them; the file is known from the request the answer belongs
    // to, never read from the answer. `stop` is polled several times a second; a stop
    // ends the session early with ok true. An answer that takes longer than
    // answer_deadline_ms of the largest file in flight marks the engine down and
    // reports it hung.
    // Each file is opened as ScannedFile::open does and handed over by descriptor; a
    // file that cannot be opened so gets an "... ERROR" verdict without the engine.
    Result scan_files(const QList<QByteArray> &files, const std::function<bool()> &stop,
        const std::function<void(const QByteArray &file, const QByteArray &result)> &on_result) const;
    // The same, with the identity of the descriptor the engine read (valid when it read one).
    Result scan_files(const QList<QByteArray> &files, const std::function<bool()> &stop,
        const std::function<void(const QByteArray &file, const QByteArray &result, const FileIdentity &identity)>
            &on_result) const;
    // Requests kept in flight per session; enough to keep every engine thread busy.
    void set_window(int window) { _window = qMax(1, window); }

private:
    void _report_hung() const;
    void _mark_down() const;

    QString _socket_path;
    QString _scratch_dir;
    std::atomic<qint64> _scratch_failed_ms { -1 };  // when it last said so (steady clock)
    int _window = 16;
    mutable std::mutex _state_lock;
    mutable std::condition_variable _state_changed;
    mutable State _state = State::Down;
    mutable std::mutex _hung_lock;
    std::function<void()> _on_hung;
};

// An on-demand scan of `path` through the resident engine, producing the same events
// as ClamAVScanner::scan (per-file "scanning" and "infected" events with progress, then
// "complete" carrying files_scanned, or "error"). Folders in `excluded_paths` and
// everything below them are skipped; linked folders are not entered. Returns false,
// without a closing event, when the engine cannot be used or is lost mid-scan (protection
// switched off, the engine died): the caller then scans the path with the command-line
// scanner instead, and must not count or report again what this attempt already did.
bool resident_scan(const ResidentEngine &engine, const QString &path, const QStringList &excluded_paths,
    const std::function<bool()> &stop, const std::function<void(const ScanEvent &)> &on_event);
// The same over several roots in one go, with the sequence of ClamAVScanner::scan over
// them: "error" first for each root that does not exist, one count and one walk for the
// rest, then a closing event per scanned root carrying the whole scan's files_scanned.
bool resident_scan(const ResidentEngine &engine, const QStringList &paths, const QStringList &excluded_paths,
    const std::function<bool()> &stop, const std::function<void(const ScanEvent &)> &on_event);
// The same, each result with the identity of the descriptor the engine read (invalid
// for events about no file it read).
bool resident_scan(const ResidentEngine &engine, const QStringList &paths, const QStringList &excluded_paths,
    const std::function<bool()> &stop, const std::function<void(const ScanEvent &, const FileIdentity &)> &on_event);

// The clamd child process. Lives on real-time protection's own thread: start, the
// readiness wait and shutdown run there, never on the interface thread.
class ResidentEngineProcess : public QObject {
public:
    ResidentEngineProcess(QString clamd_path, QString config_file, ClamdSettings settings, QObject *parent = nullptr);
    ~ResidentEngineProcess() override;

    // Writes the configuration and starts clamd without waiting for it; readiness is
    // polled on this thread and reported through on_ready, failures through on_failed.
    bool launch(QString *error);
    // Ends clamd (terminate, kill after five seconds) and reaps it. Idempotent.
    void shutdown();
    // Kills a clamd that stopped answering; on_failed follows as for any end.
    void kill_hung();
    bool is_running() const;
    qint64 process_id() const;
    const ClamdSettings &settings() const { return _settings; }

    std::shared_ptr<ResidentEngine> client() const { return _client; }
    std::function<void()> on_ready;
    std::function<void(const QString &reason)> on_failed;

    // How long the signatures may take to load before clamd is given up.
    int ready_timeout_ms = 180000;

private:
    void _poll_ready();
    void _fail(const QString &reason);

    QString _clamd_path;
    QString _config_file;
    ClamdSettings _settings;
    std::shared_ptr<ResidentEngine> _client;
    ThreadInbox *_inbox = new ThreadInbox(this);  // how a scanning thread says it hangs
    QProcess *_process = nullptr;
    QTimer *_poll_timer = nullptr;
    qint64 _launched_at_ms = 0;
    void _write_log(const QByteArray &bytes);

    QByteArray _last_output;
    QByteArray _partial_line;
    bool _shutting_down = false;
    bool _hung = false;
};

}  // namespace tolvane
