#include "realtime/resident_engine.h"

#include "realtime/fildes_session.h"

#include "scanner/clamav_scanner.h"
#include "scanner/tree_walk.h"
#include "utils/atomic_file.h"
#include "utils/fs_path.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

namespace tolvane {

namespace {

// Longest single wait for answers in scan_files. It also bounds how late a stop request or a
// passed deadline is noticed while the engine is silent.
constexpr int kPollMs = 200;
constexpr int kEngineNice = 10;
// ioprio_set(2): IOPRIO_WHO_PROCESS, and best-effort class (2) at its lowest level (7).
constexpr int kIoprioWhoProcess = 1;
// The class sits above the low 13 bits and the level within them: (2 << 13) | 7 is 16384 + 7 =
// 16391.
constexpr int kIoprioBestEffortLowest = (2 << 13) | 7;
// Files per session of an on-demand scan: a session ends only when its last answer
// is in, so each one ends on a tail that leaves threads idle.
constexpr int kChunk = 16384;
constexpr qint64 kLogLimit = 2 * 1024 * 1024;  // clamd.log is rotated past this size

// One NUL-terminated command and its one NUL-terminated answer.
QByteArray request(const ResidentEngine &engine, const QByteArray &command, int timeout_ms)
{
    // Every failure here, from an unsuitable folder to a late answer, gives an empty array.
    // Callers therefore compare with the exact word they expect and need no separate error path.
    if (!engine.socket_dir_is_private())
        return {};
    const QString &socket_path = engine.socket_path();
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(timeout_ms))
        return {};
    // The z in front of a command tells clamd that the command ends with a NUL and that the answer
    // must too, so the terminator has to be sent along.
    socket.write(command + '\0');
    if (!socket.waitForBytesWritten(timeout_ms))
        return {};
    // Connecting, writing and reading each have the full timeout to themselves, so ping(500) can
    // take about 1.5 s at worst.
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (!reply.contains('\0') && timer.elapsed() < timeout_ms) {
        // The time left may have dropped to zero or below since the loop condition was checked. Qt
        // takes -1 as waiting without limit, so at least 1 ms is passed.
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, timeout_ms - timer.elapsed()))))
            break;
        reply += socket.readAll();
    }
    // An answer without its NUL is incomplete and counts as none. Bytes after the first NUL are
    // dropped.
    const int end = reply.indexOf('\0');
    return end < 0 ? QByteArray() : reply.left(end);
}

}  // namespace

ResidentEngine::ResidentEngine(QString socket_path)
    : _socket_path(std::move(socket_path))
{
}

ResidentEngine::State ResidentEngine::state() const
{
    std::lock_guard guard(_state_lock);
    return _state;
}

// Waiters in wait_until_ready are woken after the lock is released, so they do not wake only to
// block on it again.
void ResidentEngine::set_state(State state)
{
    {
        std::lock_guard guard(_state_lock);
        _state = state;
    }
    _state_changed.notify_all();
}

// Does what set_state(Down) does, but can be called from the const scan_files. That is why the
// state, its lock and its condition are mutable.
void ResidentEngine::_mark_down() const
{
    {
        std::lock_guard guard(_state_lock);
        _state = State::Down;
    }
    _state_changed.notify_all();
}

// Only Starting is waited out; a client that is Down returns false at once. `stop` is called with
// _state_lock held, so it must not ask this client for its state. Without a notification it is
// polled every 100 ms, so max_ms is rounded up to the next wake: with 250 the wait ends at about
// 300 ms.
bool ResidentEngine::wait_until_ready(const std::function<bool()> &stop, int max_ms) const
{
    QElapsedTimer waited;
    waited.start();
    std::unique_lock guard(_state_lock);
    while (_state == State::Starting) {
        if ((stop && stop()) || (max_ms > 0 && waited.elapsed() >= max_ms))
            return false;
        _state_changed.wait_for(guard, std::chrono::milliseconds(100));
    }
    return _state == State::Up;
}

bool ResidentEngine::socket_dir_is_private(QString *why) const
{
    return is_private_dir(QFileInfo(_socket_path).absolutePath(), why);
}

// Shares its lock with _report_hung, so once this returns, the previous hook is neither running
// nor able to start. The owner relies on that to clear the hook before it is destroyed.
void ResidentEngine::set_on_hung(std::function<void()> on_hung)
{
    std::lock_guard guard(_hung_lock);
    _on_hung = std::move(on_hung);
}

// The hook runs with _hung_lock held, on the scanning thread. It must not call set_on_hung, which
// would deadlock.
void ResidentEngine::_report_hung() const
{
    std::lock_guard guard(_hung_lock);
    if (_on_hung)
        _on_hung();
}

bool ResidentEngine::ping(int timeout_ms) const
{
    return request(*this, QByteArrayLiteral("zPING"), timeout_ms) == QByteArrayLiteral("PONG");
}

// RELOADING only acknowledges the request. The new signatures are still being loaded when this
// returns true.
bool ResidentEngine::reload() const
{
    return request(*this, QByteArrayLiteral("zRELOAD"), 5000) == QByteArrayLiteral("RELOADING");
}

// Drops the identity and forwards the rest. Capturing on_result by reference is enough because
// scan_files calls back only before it returns.
ResidentEngine::Result ResidentEngine::scan_files(const QList<QByteArray> &files, const std::function<bool()> &stop,
    const std::function<void(const QByteArray &file, const QByteArray &result)> &on_result) const
{
    return scan_files(
        files, stop, [&on_result](const QByteArray &file, const QByteArray &result, const FileIdentity &) {
            on_result(file, result);
        });
}

ResidentEngine::Result ResidentEngine::scan_files(const QList<QByteArray> &files, const std::function<bool()> &stop,
    const std::function<void(const QByteArray &, const QByteArray &, const FileIdentity &)> &on_result) const
{
    // A default Result has ok set, so an empty list succeeds without opening a session.
    if (files.isEmpty())
        return {};
    QString why;
    if (!usable(&why))
        return { false, false, why };
    FildesSession session(_socket_path);
    if (!session.is_open())
        return { false, false, session.error() };

    // Each file is opened here and handed over as a descriptor: the engine reads what
    // was opened, whatever its name, and the reply's number says which file it is.
    struct InFlight {
        // Holding the file here keeps its descriptor open while the request is unanswered. The
        // size is kept for the deadline.
        ScannedFile file;
        qint64 size = 0;
    };
    std::map<int, InFlight> in_flight;
    // Largest first: a big file started last would be scanned on one thread alone
    // while the others have nothing left.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(size_t(files.size()));
    for (qsizetype i = 0; i < files.size(); ++i) {
        // A size that cannot be read counts as 0, which puts the file at the end. It is still
        // tried, and a failure to open it is reported then.
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(fs_path(files[i]), ec);
        order.emplace_back(ec ? 0 : qint64(size), i);
    }
    // Files of equal size keep the caller's order: sizes 10, 500, 10 give the indexes 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    qsizetype next = 0;
    qsizetype answered = 0;
    QElapsedTimer silence;
    silence.start();
    QList<SessionReply> replies;
    // A file counts as answered when the engine replies or when it could not be opened. A stop
    // leaves the loop early and still returns ok, so the caller has to check its own stop
    // condition to tell the two apart.
    while (answered < files.size()) {
        if (stop && stop())
            break;
        // Tops the session up to _window open requests. Files that cannot be opened are reported
        // on the spot and take no place in the window.
        while (next < files.size() && qsizetype(in_flight.size()) < _window) {
            const QByteArray &path = files[order[size_t(next++)].second];
            ScannedFile file = ScannedFile::open(path);
            if (!file.is_open()) {
                // Not read at all: said as the engine would say it of a name.
                ++answered;
                on_result(path,
                    (file.failure() == OpenFailure::NotPlain ? QByteArrayLiteral("Not a regular file")
                                                             : file.error().toUtf8())
                        + " ERROR",
                    {});
                continue;
            }
            // `next` was already advanced when the path was taken, so this file's entry is the one
            // before it.
            const qint64 size = order[size_t(next - 1)].first;
            if (!session.send(file.fd()))
                return { false, false,
                    QStringLiteral("the resident engine closed the connection: ") + session.error() };
            // Read after the send, the session's count is the number of the request just sent, and
            // the engine's reply carries the same number.
            in_flight.emplace(session.sent(), InFlight { std::move(file), size });
        }
        // With a window of at least 1, nothing in flight here means no file is left to send and
        // all are answered. The loop condition then ends the scan instead of waiting for a reply
        // that cannot come.
        if (in_flight.empty())
            continue;
        replies.clear();
        if (!session.receive(kPollMs, replies))
            return { false, false, session.error() };
        // The silence is measured from the last answer of any file, and the largest file still in
        // flight sets the limit. A small file waiting beside a huge one therefore does not make
        // the engine look hung.
        if (replies.isEmpty()) {
            qint64 largest = 0;
            for (const auto &request : in_flight)
                largest = qMax(largest, request.second.size);
            if (silence.elapsed() > answer_deadline_ms(largest)) {
                // Marked down before the hook runs, so other threads already see the engine as
                // lost while the kill is still queued.
                _mark_down();
                _report_hung();
                return { false, true,
                    QStringLiteral("the resident engine gave no answer within %1 s")
                        .arg(answer_deadline_ms(largest) / 1000) };
            }
            continue;
        }
        silence.restart();
        for (const SessionReply &reply : std::as_const(replies)) {
            // A number that matches no open request means answers can no longer be assigned to
            // files. The session is given up rather than risk putting a verdict on the wrong file.
            const auto request = in_flight.find(reply.id);
            if (request == in_flight.end())
                return { false, false,
                    QStringLiteral("unexpected answer from the resident engine: ") + QString::fromUtf8(reply.line) };
            ++answered;
            // The descriptor stays open until the answer is handled: its identity is
            // what the quarantine must find again.
            on_result(request->second.file.path().bytes(), fildes_verdict(reply.line), request->second.file.identity());
            in_flight.erase(request);
        }
    }
    return {};
}

bool resident_scan(const ResidentEngine &engine, const QString &path, const QStringList &excluded_paths,
    const std::function<bool()> &stop, const std::function<void(const ScanEvent &)> &on_event)
{
    return resident_scan(engine, QStringList { path }, excluded_paths, stop, on_event);
}

bool resident_scan(const ResidentEngine &engine, const QStringList &paths, const QStringList &excluded_paths,
    const std::function<bool()> &stop, const std::function<void(const ScanEvent &)> &on_event)
{
    return resident_scan(engine, paths, excluded_paths, stop,
        std::function<void(const ScanEvent &, const FileIdentity &)>(
            [&on_event](const ScanEvent &event, const FileIdentity &) { on_event(event); }));
}

bool resident_scan(const ResidentEngine &engine, const QStringList &paths, const QStringList &excluded_paths,
    const std::function<bool()> &stop, const std::function<void(const ScanEvent &, const FileIdentity &)> &on_event)
{
    namespace fs = std::filesystem;
    // An engine still loading is waited for: scanning with clamscan meanwhile would
    // load the whole database a second time.
    if (!engine.wait_until_ready(stop))
        return false;
    QStringList roots;
    QList<QByteArray> roots_bytes;
    QList<ScanEvent> missing;
    for (const QString &path : paths) {
        const QString root = QDir::cleanPath(path);
        const QFileInfo root_info(path);
        if (!root_info.exists() && !root_info.isSymLink()) {
            ScanEvent event;
            event.file = root;
            event.progress = 100;
            event.status = ScanStatus::Error;
            event.error = ScanError::PathMissing;
            missing << event;
            continue;
        }
        if (std::optional<ScanEvent> special = not_regular_root_event(QFile::encodeName(root))) {
            missing << *special;
            continue;
        }
        roots << root;
        roots_bytes << path_bytes(QDir::cleanPath(root_info.absoluteFilePath()));
    }
    // When every root is missing, those errors are the whole answer and need no engine.
    if (!roots.isEmpty() && !engine.ping(2000))
        return false;
    for (const ScanEvent &event : std::as_const(missing))
        on_event(event, {});
    if (roots.isEmpty())
        return true;

    const QList<QByteArray> excluded = folder_bytes(excluded_paths);

    ScanLineState state;
    state.root = roots.first();
    state.resolve = [&roots_bytes](const QByteArray &file, bool threat) -> std::optional<QByteArray> {
        if (!threat)
            return file;
        std::error_code ec;
        const auto status
            = roots_bytes.contains(file) ? fs::status(fs_path(file), ec) : fs::symlink_status(fs_path(file), ec);
        return !ec && fs::is_regular_file(status) ? std::optional<QByteArray>(file) : std::nullopt;
    };

    // The same count as a command-line run: one over all roots, excluded folders left
    // out, and past the capped count the rest counted in the background.
    QStringList root_paths;
    for (const QByteArray &root : std::as_const(roots_bytes))
        root_paths << QFile::decodeName(root);
    TreeWalk walk = start_walk(root_paths, excluded);
    continue_walk(walk, 10000, stop);
    std::atomic<qint64> counted { std::max<qint64>(walk.count, 1) };
    std::atomic<bool> counter_stop { false };
    std::thread counter;
    if (!walk.done)
        counter = std::thread([&] {
            continue_walk(
                walk, 0, [&] { return counter_stop.load() || (stop && stop()); },
                [&](qint64 n) { counted = std::max<qint64>(n, 1); });
        });
    struct Join {
        std::thread &t;
        std::atomic<bool> &s;
        ~Join()
        {
            s = true;
            if (t.joinable())
                t.join();
        }
    } join { counter, counter_stop };

    bool threats = false;
    auto feed = [&](const QByteArray &file, const QByteArray &result, const FileIdentity &identity) {
        state.total = std::max(state.total, counted.load());
        const ScanEvent event = scan_result_event(file, result, state);
        threats = threats || event.status == ScanStatus::Infected;
        on_event(event, identity);
    };

    QList<QByteArray> chunk;
    auto flush = [&]() -> bool {
        const bool ok = engine
                            .scan_files(chunk, stop,
                                std::function<void(const QByteArray &, const QByteArray &, const FileIdentity &)>(feed))
                            .ok;
        chunk.clear();
        return ok;
    };

    // Top-down, folders before the files beside them, without entering linked
    // folders, as the command-line scanner walks; one root after the other, a root
    // entered even when it is a link. Names stay bytes: none is lost.
    std::deque<fs::path> pending;
    for (const QByteArray &root : std::as_const(roots_bytes))
        pending.push_back(fs_path(root));
    while (!pending.empty()) {
        if (stop && stop())
            return true;
        const fs::path current = std::move(pending.front());
        pending.pop_front();
        const QByteArray current_bytes = path_bytes(current);
        std::error_code ec;
        const fs::file_status link_status = fs::symlink_status(current, ec);
        const bool was_first = roots_bytes.contains(current_bytes);
        if (!was_first && fs::is_symlink(link_status)) {
            feed(current_bytes, "Symbolic link", {});
            continue;
        }
        if (fs::is_directory(was_first ? fs::status(current, ec) : link_status)) {
            if (is_below_any(current_bytes, excluded))
                continue;
            std::vector<fs::path> dirs;
            std::vector<fs::path> files;
            fs::directory_iterator it(current, ec);
            // A folder that cannot be entered is reported, as the command-line scanner
            // does, never skipped in silence.
            if (ec) {
                feed(current_bytes, "Can't open directory.", {});
                continue;
            }
            for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
                std::error_code entry_ec;
                (it->is_directory(entry_ec) && !it->is_symlink(entry_ec) ? dirs : files).push_back(it->path());
            }
            std::sort(dirs.begin(), dirs.end());
            std::sort(files.begin(), files.end());
            pending.insert(pending.begin(), files.begin(), files.end());
            pending.insert(pending.begin(), dirs.begin(), dirs.end());
            continue;
        }
        if (fs::is_regular_file(fs::status(current, ec)) && !is_below_any(current_bytes, excluded)) {
            // Nothing to read, as the command-line scanner says; not counted as scanned.
            if (std::error_code size_ec; fs::file_size(current, size_ec) == 0 && !size_ec) {
                feed(current_bytes, "Empty file", {});
                continue;
            }
            chunk << current_bytes;
            // A failed session after a stop request is the stop, not a lost engine.
            if (chunk.size() >= kChunk && !flush())
                return stop && stop();
        }
    }
    if (!chunk.isEmpty() && !flush())
        return stop && stop();
    if (stop && stop())
        return true;
    EngineExit exit;
    exit.code = threats ? 1 : 0;
    ScanEvent closing = closing_scan_event(state, exit);
    for (const QString &root : std::as_const(roots)) {
        closing.file = root;
        on_event(closing, {});
    }
    return true;
}

ResidentEngineProcess::ResidentEngineProcess(
    QString clamd_path, QString config_file, ClamdSettings settings, QObject *parent)
    : QObject(parent)
    , _clamd_path(std::move(clamd_path))
    , _config_file(std::move(config_file))
    , _settings(std::move(settings))
    , _client(std::make_shared<ResidentEngine>(_settings.socket_path))
{
    // Requests in flight for every thread, and as many waiting: no thread idles
    // between an answer and the next request.
    _client->set_window(2 * engine_threads());
    _client->set_scratch_dir(_settings.temp_dir);
    // From a scanning thread; the queued call is dropped once this object is gone,
    // and the destructor clears the hook before that.
    _client->set_on_hung([this] { _inbox->post([this] { kill_hung(); }); });
}

// The hook is cleared first because the client is shared and may outlive this object. Any holder
// then finds it Down.
ResidentEngineProcess::~ResidentEngineProcess()
{
    _client->set_on_hung({});
    shutdown();
}

bool ResidentEngineProcess::is_running() const
{
    return _process && _process->state() != QProcess::NotRunning;
}

qint64 ResidentEngineProcess::process_id() const
{
    return is_running() ? _process->processId() : 0;
}

// The engine may have ended or been stopped between the report and this queued call, so both are
// checked again. _hung makes the finished handler give the right reason.
void ResidentEngineProcess::kill_hung()
{
    if (!is_running() || _shutting_down)
        return;
    // A stopped or stuck process does not act on a polite request: kill it.
    _hung = true;
    _process->kill();
}

void ResidentEngineProcess::_write_log(const QByteArray &bytes)
{
    if (_settings.log_file.isEmpty())
        return;
    QFile log(_settings.log_file);
    // Checked before writing, so the log can pass the limit by one write. One older log is kept,
    // and it must be removed first because QFile::rename does not overwrite.
    if (log.size() > kLogLimit) {
        const QString old = _settings.log_file + QStringLiteral(".1");
        QFile::remove(old);
        QFile::rename(_settings.log_file, old);
    }
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(bytes);
}

// True means clamd was told to start, not that it is ready. Callers learn that through on_ready or
// on_failed. Calling it while the engine runs changes nothing.
bool ResidentEngineProcess::launch(QString *error)
{
    if (is_running())
        return true;
    // shutdown leaves this flag set. If it stayed so, the end of the new engine would go
    // unreported and kill_hung would do nothing.
    _shutting_down = false;
    // What is left of an engine that ended; never called from within its own signals.
    if (_process) {
        _process->disconnect(this);
        delete _process;
        _process = nullptr;
    }
    delete _poll_timer;
    _poll_timer = nullptr;
    _hung = false;
    const QString socket = _settings.socket_path;
    QString why;
    if (!_client->socket_dir_is_private(&why)) {
        *error = QStringLiteral("the socket folder is not private: ") + why;
        return false;
    }
    if (QFileInfo::exists(socket)) {
        // A socket that answers belongs to an engine started elsewhere; never share it.
        if (_client->ping(500)) {
            *error = QStringLiteral("another engine already listens on ") + socket;
            return false;
        }
        // No one answers on this socket, so it is a leftover. Once it is gone, a socket appearing
        // at this path can be taken as a sign of the new engine.
        QFile::remove(socket);
    }
    if (!_settings.log_file.isEmpty())
        QDir().mkpath(QFileInfo(_settings.log_file).absolutePath());
    const WriteStatus written = write_file_atomically(_config_file, clamd_config_text(_settings));
    if (!written) {
        *error = written.error;
        return false;
    }

    _process = new QProcess(this);
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // The handlers are connected before start() so that an immediate failure is not missed.
    connect(_process, &QProcess::readyRead, this, [this] {
        const QByteArray bytes = _process->readAll();
        // Whole lines only, so two writes never split one line of the log.
        _partial_line += bytes;
        // If "ab" is held and "c\nde" arrives, "abc\n" is written and "de" is kept for the next
        // read.
        const qsizetype end = _partial_line.lastIndexOf('\n');
        if (end >= 0) {
            if (_partial_line.left(end).contains("LibClamAV Error: Can't create temporary directory"))
                _client->note_scratch_failure();
            _write_log(_partial_line.left(end + 1));
            _partial_line.remove(0, end + 1);
        } else if (_partial_line.size() > 65536) {
            // Output without a line break is cut here, so the buffer cannot grow without bound.
            _write_log(_partial_line + '\n');
            _partial_line.clear();
        }
        // The tail of the output is kept apart from the log, so the last line can be added to the
        // failure reason.
        _last_output += bytes;
        if (_last_output.size() > 4096)
            _last_output = _last_output.right(4096);
    });
    // A process that never started emits no finished signal, so it is reported here. A crash does
    // emit one and is left to that handler, which avoids two reports for one failure.
    connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            _fail(QStringLiteral("clamd could not be started: ") + _process->errorString());
    });
    connect(_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (_shutting_down)
            return;
        // Only the last line is used: output ending in "loading\nERROR: x\n" adds "ERROR: x" to
        // the reason.
        QString last = QString::fromUtf8(_last_output).trimmed();
        last = last.section(QLatin1Char('\n'), -1).trimmed();
        if (!_partial_line.isEmpty()) {
            _write_log(_partial_line + '\n');
            _partial_line.clear();
        }
        const QString how = _hung           ? QStringLiteral("clamd stopped answering and was killed")
            : status == QProcess::CrashExit ? QStringLiteral("clamd crashed")
                                            : QStringLiteral("clamd ended (status %1)").arg(code);
        _fail(last.isEmpty() ? how : how + QStringLiteral(": ") + last);
    });
    // Set before start(), so that a failure signalled during the start has the last word. Set
    // afterwards, it would turn Down back into Starting and keep waiters waiting.
    _client->set_state(ResidentEngine::State::Starting);
#ifdef Q_OS_LINUX
    // Should this program die without stopping it, the engine goes with it. Below the
    // desktop: a full scan on every core must not make the session sluggish. One
    // modifier: a second call would replace the first.
    _process->setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpriority(PRIO_PROCESS, 0, kEngineNice);
        ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioBestEffortLowest);
    });
#endif
    // In the foreground clamd stays the direct child. Its output, its end and the signals sent to
    // it would otherwise concern a parent that exits after forking.
    _process->start(_clamd_path, { QStringLiteral("--foreground"), QStringLiteral("--config-file=") + _config_file });

    _launched_at_ms = QDateTime::currentMSecsSinceEpoch();
    _poll_timer = new QTimer(this);
    _poll_timer->setInterval(250);
    connect(_poll_timer, &QTimer::timeout, this, &ResidentEngineProcess::_poll_ready);
    _poll_timer->start();
    return true;
}

void ResidentEngineProcess::_poll_ready()
{
    // An engine that has ended is reported by the process handlers, so nothing is said here.
    if (!is_running())
        return;
    if (QFileInfo::exists(_settings.socket_path) && _client->ping(500)) {
        // The timer stops first so that readiness is announced once. The state is set before
        // on_ready, so the callback already finds the client up.
        _poll_timer->stop();
        _client->set_up(true);
        if (on_ready)
            on_ready();
        return;
    }
    if (QDateTime::currentMSecsSinceEpoch() - _launched_at_ms > ready_timeout_ms) {
        // Reported while clamd is still running. The shutdown that follows sets _shutting_down,
        // which keeps the resulting end from being reported as a second failure.
        _fail(QStringLiteral("clamd did not answer within %1 s").arg(ready_timeout_ms / 1000));
        shutdown();
    }
}

// The state changes before the callback, so waiting scans are released whatever on_failed does. It
// may run inside a signal of _process, so on_failed must not call launch() directly, which deletes
// that object.
void ResidentEngineProcess::_fail(const QString &reason)
{
    _client->set_up(false);
    if (_poll_timer)
        _poll_timer->stop();
    if (on_failed)
        on_failed(reason);
}

void ResidentEngineProcess::shutdown()
{
    // Set before the process is asked to end, so the finished handler treats the end as intended.
    _shutting_down = true;
    _client->set_up(false);
    if (_poll_timer)
        _poll_timer->stop();
    if (_process) {
        if (_process->state() != QProcess::NotRunning) {
            _process->terminate();
            // Blocks the calling thread for up to about 7 s: five for a polite end, two more after
            // the kill.
            if (!_process->waitForFinished(5000)) {
                _process->kill();
                _process->waitForFinished(2000);
            }
        }
        // Picks up output the readyRead handler has not taken, before the process object and its
        // buffer are deleted.
        _partial_line += _process->readAll();
        if (!_partial_line.isEmpty()) {
            _write_log(_partial_line.endsWith('\n') ? _partial_line : _partial_line + '\n');
            _partial_line.clear();
        }
        delete _process;
        _process = nullptr;
    }
    // A killed engine cannot remove its own socket, so it is cleared here. This also runs when no
    // process exists, which makes repeated calls harmless.
    if (QFileInfo::exists(_settings.socket_path))
        QFile::remove(_settings.socket_path);
}

}  // namespace tolvane
