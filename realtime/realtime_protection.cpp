#include "realtime/realtime_protection.h"

#include "utils/clock.h"

#include <QObject>
#include <QThread>

namespace tolvane {

// Lives on the component's thread; watching and scanning are added here.
class RealtimeWorker : public QObject {
public:
    explicit RealtimeWorker(RealtimeProtection &owner)
        : _owner(owner)
    {
    }

private:
    RealtimeProtection &_owner;
};

RealtimeProtection::RealtimeProtection(ClamAVScanner &scanner, Config &config, ThreatCallback on_threat_detected,
                                       RealtimeOptions options)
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
        return {true, {}};
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("Tolvane-Realtime"));
    _worker = new RealtimeWorker(*this);
    _worker->moveToThread(_thread);
    QObject::connect(_thread, &QThread::finished, _worker, &QObject::deleteLater);
    _thread->start();
    _running = true;
    return {true, {}};
}

void RealtimeProtection::stop()
{
    std::lock_guard guard(_lifecycle_lock);
    if (!_thread)
        return;
    _running = false;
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

std::shared_ptr<ResidentEngine> RealtimeProtection::resident_engine() const
{
    return nullptr;
}

void RealtimeProtection::reload_signatures() {}

QStringList RealtimeProtection::watched_folders() const
{
    return {};
}

}  // namespace tolvane
