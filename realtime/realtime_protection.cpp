#include "realtime/realtime_protection.h"

#include "realtime/engine_host.h"
#include "realtime/realtime_worker.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <QLoggingCategory>
#include <climits>
#include <filesystem>

Q_DECLARE_LOGGING_CATEGORY(realtime_log)

namespace tolvane {

RealtimeProtection::RealtimeProtection(
    ClamAVScanner &scanner, Config &config, ThreatCallback on_threat_detected, RealtimeOptions options)
    : _scanner(scanner)
    , _config(config)
    , _on_threat_detected(std::move(on_threat_detected))
    , _options(std::move(options))
    , _host(_options.engine_host)
{
    if (!_host && _options.use_resident_engine)
        _host = std::make_shared<EngineHost>(
            scanner, config, EngineHostOptions { _options.clamd_path, true, /*idle_stop_ms=*/0 });
}

RealtimeProtection::~RealtimeProtection()
{
    stop();
}

RealtimeStartResult RealtimeProtection::start()
{
    std::lock_guard guard(_lifecycle_lock);
    if (_running)
        return RealtimeStartResult::started();
    _stopping = false;
    {
        std::lock_guard health_guard(_health_lock);
        _problems = {};
    }
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("Tolvane-Realtime"));
    _worker = new RealtimeWorker(*this);
    _worker->moveToThread(_thread);
    // Deferred deletions are run when the thread ends, so the worker dies on its thread.
    QObject::connect(_thread, &QThread::finished, _worker, &QObject::deleteLater);
    _thread->start();
    if (!_thread->isRunning()) {
        // No thread (the system's limit on threads or memory): nothing would ever answer.
        delete _worker;
        delete _thread;
        _worker = nullptr;
        _thread = nullptr;
        return RealtimeStartResult::failed(
            RealtimeStartFailure::WatchFailed, {}, QStringLiteral("no thread could be started"));
    }

    // The result comes back by value through the worker's inbox, never through the
    // caller's stack.
    const RealtimeStartResult result = _worker->inbox()
                                           .call([worker = _worker] { return worker->setup(); })
                                           .value_or(RealtimeStartResult::failed(RealtimeStartFailure::WatchFailed, {},
                                               QStringLiteral("the protection thread ended")));
    if (result.ok) {
        _running = true;
        return result;
    }
    _stopping = true;
    _end_thread_locked();
    return result;
}

void RealtimeProtection::stop()
{
    std::lock_guard guard(_lifecycle_lock);
    if (!_thread)
        return;
    // From here on no threat goes out, even from a batch that is being scanned.
    _stopping = true;
    _running = false;
    _end_thread_locked();
    if (_monitored_unsaved.exchange(false)) {
        if (const WriteStatus saved = _config.save(); !saved)
            qCWarning(realtime_log).noquote() << "files monitored today not kept:" << saved.error;
    }
    // An engine of protection's own goes with it; the shared one stays for scans a while.
    if (_host && !_options.engine_host)
        _host->stop_if_unused();
    std::lock_guard health_guard(_health_lock);
    _problems = {};
}

void RealtimeProtection::_end_thread_locked()
{
    // The worker closes its watches and engine on its own thread, then the thread's
    // end deletes it; once the inbox has passed the shutdown's end back, nothing on that
    // thread touches what is shared.
    _worker->inbox().call([worker = _worker] { worker->shutdown(); });
    _thread->quit();
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    _worker = nullptr;
}

bool RealtimeProtection::is_running() const
{
    return _running;
}

void RealtimeProtection::_roll_day_locked() const
{
    const qint64 today = Clock::now().date.toJulianDay();
    if (today != _stats_day) {
        _stats = {};
        _stats_day = today;
    }
}

RealtimeStats RealtimeProtection::get_stats() const
{
    std::lock_guard guard(_stats_lock);
    _roll_day_locked();
    RealtimeStats stats = _stats;
    // From the store, as the dashboard reads them: they survive a restart of the program.
    stats.threats_blocked_today = int(std::min<long long>(_config.realtime_threats_blocked_today(), INT_MAX));
    stats.files_monitored_today = int(std::min<long long>(_config.realtime_files_monitored_today(), INT_MAX));
    return stats;
}

void RealtimeProtection::_count_scanned(int files)
{
    if (files <= 0)
        return;
    // Counted in the store's memory: a write per batch would write the settings file for every
    // file saved in a busy folder. It goes out with the next save and when protection stops.
    _config.count_files_monitored(files, false);
    _monitored_unsaved = true;
}

void RealtimeProtection::_count_threats(int threats, bool more_waiting)
{
    if (threats > 0) {
        {
            std::lock_guard guard(_stats_lock);
            _roll_day_locked();
            _stats.threats_blocked_today += threats;
        }
        // The store keeps the count the dashboard shows too; it reads it at once, and
        // a burst of threats writes the file once.
        _config.count_threats_blocked(threats, true, false);
        _count_unsaved = true;
    }
    if (more_waiting || !_count_unsaved)
        return;
    _count_unsaved = false;
    if (const WriteStatus saved = _config.save(); !saved)
        qCWarning(realtime_log).noquote() << "blocked threats not counted:" << saved.error;
}

void RealtimeProtection::_note_threats_left(const QList<FilePath> &paths)
{
    if (const WriteStatus saved = _config.add_threats_left(paths); !saved)
        qCWarning(realtime_log).noquote() << "threats left in place not noted:" << saved.error;
}

void RealtimeProtection::_count_unscanned()
{
    std::lock_guard guard(_stats_lock);
    _roll_day_locked();
    ++_stats.not_fully_scanned_today;
}

void RealtimeProtection::_report(const ThreatEvent &event)
{
    if (_stopping || !_on_threat_detected)
        return;
    _on_threat_detected(event);
}

std::shared_ptr<ResidentEngine> RealtimeProtection::resident_engine() const
{
    return _engine_for_scans();
}

std::shared_ptr<ResidentEngine> RealtimeProtection::_engine_for_scans() const
{
    // Once stopping, the shared engine is no longer protection's to use.
    return _host && !_stopping ? _host->engine() : nullptr;
}

bool RealtimeProtection::_engine_outdated() const
{
    return _host && !_host->has_current_settings();
}

RealtimeHealth RealtimeProtection::health() const
{
    std::lock_guard guard(_health_lock);
    if (!_running)
        return {};
    return _problems;
}

void RealtimeProtection::set_on_health_changed(std::function<void()> callback)
{
    std::lock_guard guard(_health_lock);
    _on_health_changed = std::move(callback);
}

void RealtimeProtection::_set_engine_failing(bool failing)
{
    _change_health([failing](RealtimeHealth &problems) { problems.engine_failing = failing; });
}

void RealtimeProtection::_set_unwatched(int count, const FilePath &example)
{
    _change_health([count, &example](RealtimeHealth &problems) {
        problems.unwatched_folders = count;
        problems.unwatched_example = count > 0 ? example : FilePath();
    });
}

void RealtimeProtection::_change_health(const std::function<void(RealtimeHealth &)> &change)
{
    std::function<void()> callback;
    {
        std::lock_guard guard(_health_lock);
        RealtimeHealth changed = _problems;
        change(changed);
        if (changed == _problems)
            return;
        _problems = std::move(changed);
        callback = _on_health_changed;
    }
    if (callback && !_stopping)
        callback();
}

QString RealtimeStartResult::log_text() const
{
    if (ok)
        return {};
    switch (failure) {
    case RealtimeStartFailure::NoEngine:
        return QStringLiteral("no engine");
    case RealtimeStartFailure::NoSignatures:
        return QStringLiteral("no signatures");
    case RealtimeStartFailure::NoFolder:
        return QStringLiteral("no folder to watch");
    case RealtimeStartFailure::WatchLimit:
        return QStringLiteral("watch limit reached");
    case RealtimeStartFailure::WatchFailed:
        break;
    }
    return QStringLiteral("cannot watch %1: %2").arg(folder.display(), error);
}

namespace {

// The names the watcher may report for `path`: as given (made absolute) and, when its
// folder is reached through a link, as resolved.
QList<QByteArray> watched_names(const QByteArray &path)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(fs_path(path), ec).lexically_normal();
    if (ec)
        return {};
    QList<QByteArray> names { path_bytes(absolute) };
    const std::filesystem::path parent = std::filesystem::canonical(absolute.parent_path(), ec);
    if (!ec && parent / absolute.filename() != absolute)
        names << path_bytes(parent / absolute.filename());
    return names;
}

}  // namespace

void RealtimeProtection::begin_restore(const FilePath &path)
{
    const QList<QByteArray> names = watched_names(path.bytes());
    std::lock_guard guard(_trust_lock);
    for (const QByteArray &name : names)
        _restoring.insert(name);
}

void RealtimeProtection::end_restore(const FilePath &path)
{
    const QList<QByteArray> names = watched_names(path.bytes());
    std::lock_guard guard(_trust_lock);
    for (const QByteArray &name : names)
        _restoring.remove(name);
}

void RealtimeProtection::trust_restored_file(const FilePath &path)
{
    const QList<QByteArray> names = watched_names(path.bytes());
    if (names.isEmpty())
        return;
    const auto stamp = file_stamp(names.first());
    std::lock_guard guard(_trust_lock);
    for (const QByteArray &name : names) {
        _restoring.remove(name);
        if (stamp)
            _trusted.insert(name, *stamp);
    }
}

bool RealtimeProtection::_is_trusted(const QByteArray &path, const FileStamp &stamp)
{
    std::lock_guard guard(_trust_lock);
    if (_restoring.contains(path))
        return true;
    const auto it = _trusted.find(path);
    if (it == _trusted.end())
        return false;
    if (it->same_contents(stamp))
        return true;
    // Changed since the restore: scanned like any other file from now on.
    _trusted.erase(it);
    return false;
}

QStringList RealtimeProtection::protected_folders() const
{
    std::lock_guard guard(_folders_lock);
    return _running ? _protected_folders : QStringList();
}

void RealtimeProtection::reload_signatures()
{
    if (_host)
        _host->reload_signatures();
    // New signatures may mend an engine that could not load, or break one that could.
    std::lock_guard guard(_lifecycle_lock);
    if (_worker)
        _worker->inbox().post([worker = _worker] { worker->check_engine(); });
}

QStringList RealtimeProtection::watched_folders() const
{
    std::lock_guard guard(_lifecycle_lock);
    if (!_worker)
        return {};
    return _worker->inbox().call([worker = _worker] { return worker->watched_folders(); }).value_or(QStringList());
}

}  // namespace tolvane
