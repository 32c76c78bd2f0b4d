#include "realtime/realtime_protection.h"

#include "realtime/realtime_worker.h"
#include "utils/clock.h"

#include <QThread>

namespace tolvane {

RealtimeProtection::RealtimeProtection(
    ClamAVScanner &scanner, Config &config, ThreatCallback on_threat_detected, RealtimeOptions options)
    : _scanner(scanner)
    , _config(config)
    , _on_threat_detected(std::move(on_threat_detected))
    , _options(std::move(options))
{
}

RealtimeProtection::~RealtimeProtection()
{
    stop();
}

RealtimeStartResult RealtimeProtection::start()
{
    std::lock_guard guard(_lifecycle_lock);
    if (_running)
        return { true, {} };
    _stopping = false;
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("Tolvane-Realtime"));
    _worker = new RealtimeWorker(*this);
    _worker->moveToThread(_thread);
    // Deferred deletions are run when the thread ends, so the worker dies on its thread.
    QObject::connect(_thread, &QThread::finished, _worker, &QObject::deleteLater);
    _thread->start();

    RealtimeStartResult result;
    QMetaObject::invokeMethod(
        _worker, [this, &result] { result = _worker->setup(); }, Qt::BlockingQueuedConnection);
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
    _set_engine(nullptr);
}

void RealtimeProtection::_end_thread_locked()
{
    // The worker closes its watches and engine on its own thread, then the thread's
    // end deletes it.
    QMetaObject::invokeMethod(
        _worker, [worker = _worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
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
    return _stats;
}

void RealtimeProtection::_count_scanned(int files)
{
    if (files <= 0)
        return;
    std::lock_guard guard(_stats_lock);
    _roll_day_locked();
    _stats.files_monitored_today += files;
}

void RealtimeProtection::_count_threat()
{
    std::lock_guard guard(_stats_lock);
    _roll_day_locked();
    ++_stats.threats_blocked_today;
}

void RealtimeProtection::_report(const ThreatEvent &event)
{
    if (_stopping || !_on_threat_detected)
        return;
    _on_threat_detected(event);
}

void RealtimeProtection::_set_engine(std::shared_ptr<ResidentEngine> engine)
{
    std::lock_guard guard(_engine_lock);
    _engine = std::move(engine);
}

std::shared_ptr<ResidentEngine> RealtimeProtection::resident_engine() const
{
    std::lock_guard guard(_engine_lock);
    return _engine && _engine->is_up() ? _engine : nullptr;
}

void RealtimeProtection::reload_signatures()
{
    std::lock_guard guard(_lifecycle_lock);
    if (_worker)
        QMetaObject::invokeMethod(
            _worker, [worker = _worker] { worker->reload_signatures(); }, Qt::QueuedConnection);
}

QStringList RealtimeProtection::watched_folders() const
{
    std::lock_guard guard(_lifecycle_lock);
    if (!_worker)
        return {};
    QStringList folders;
    QMetaObject::invokeMethod(
        _worker, [this, &folders] { folders = _worker->watched_folders(); }, Qt::BlockingQueuedConnection);
    return folders;
}

}  // namespace tolvane
