#include "realtime/engine_host.h"

#include "scanner/clamav_scanner.h"
#include "scanner/signature_database.h"
#include "utils/config.h"
#include "utils/thread_inbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(realtime_log)

namespace tolvane {

namespace {

constexpr int kRestarts = 3;
constexpr int kRestartDelayMs = 1500;
// The distribution's confinement of clamd, where it has one (Debian, Ubuntu).
const char *const kClamdProfile = "/etc/apparmor.d/usr.sbin.clamd";

bool same_settings(const ClamdSettings &running, const Config &config)
{
    return running.scan_archives == config.get(settings::scan_archives)
        && running.limits.file_size_mb == EngineLimits::from_config(config).file_size_mb;
}

}  // namespace

// Shared with the holds handed out, which may outlive the host.
struct EngineHost::Shared {
    std::mutex lock;
    int holds = 0;
    EngineHostWorker *worker = nullptr;  // cleared before the worker goes; post under `lock`
    std::shared_ptr<ResidentEngine> engine;  // while it runs or loads
    ClamdSettings settings;  // of that engine
    int launches = 0;
    qint64 pid = 0;
};

// The engine's process and everything about its life, on the host's thread.
class EngineHostWorker : public QObject {
public:
    explicit EngineHostWorker(EngineHost &host)
        : _host(host)
        , _shared(host._shared)
        , _inbox(new ThreadInbox(this))
    {
    }

    ThreadInbox &inbox() { return *_inbox; }

    void begin()
    {
        _idle_timer = new QTimer(this);
        _idle_timer->setSingleShot(true);
        connect(_idle_timer, &QTimer::timeout, this, [this] {
            if (holds() == 0)
                _stop_engine();
        });
        // Settings changed while the engine runs take effect at once.
        _listener = _host._config.add_change_listener([this](const std::string &key) {
            if (key == settings::scan_archives.key || key == settings::max_file_size_mb.key)
                _inbox->post([this] { _settings_changed(); });
        });
    }

    // The last work on the host's thread: nothing shared is touched after it.
    void finish()
    {
        _inbox->close();
        if (_listener)
            _host._config.remove_change_listener(_listener);
        _listener = 0;
        _stop_engine();
    }

    std::shared_ptr<ResidentEngine> ensure_running()
    {
        _idle_timer->stop();
        if (_process && _process->is_running()) {
            std::lock_guard guard(_shared->lock);
            if (same_settings(_shared->settings, _host._config) && _shared->engine)
                return _shared->engine;
        }
        _restarts = 0;
        _restart();
        std::lock_guard guard(_shared->lock);
        return _shared->engine;
    }

    void idle_began()
    {
        if (holds() != 0 || !_process)
            return;
        if (_host._options.idle_stop_ms <= 0)
            _stop_engine();
        else
            _idle_timer->start(_host._options.idle_stop_ms);
    }

    void stop_if_unused()
    {
        if (holds() == 0)
            _stop_engine();
    }

    void reload_signatures()
    {
        if (!_process)
            return;
        _restarts = 0;
        // New signatures in a folder the engine does not read, or an engine that never
        // came up (no signatures before): start it again rather than reload.
        if (_database_dir() != _database || !_process->client()->is_up()) {
            if (holds() > 0)
                _restart();
            else
                _stop_engine();
            return;
        }
        if (!_process->client()->reload())
            qCWarning(realtime_log) << "resident engine did not accept the reload";
    }

private:
    int holds() const
    {
        std::lock_guard guard(_shared->lock);
        return _shared->holds;
    }

    void _publish(std::shared_ptr<ResidentEngine> engine)
    {
        std::lock_guard guard(_shared->lock);
        _shared->engine = std::move(engine);
        if (_process)
            _shared->settings = _process->settings();
        _shared->pid = _shared->engine && _process ? _process->process_id() : 0;
    }

    void _settings_changed()
    {
        if (!_process || !_process->is_running())
            return;
        {
            std::lock_guard guard(_shared->lock);
            if (same_settings(_shared->settings, _host._config))
                return;
        }
        // The engine reads its options once: a changed one needs a new engine.
        if (holds() > 0)
            _restart();
        else
            _stop_engine();
    }

    void _end_process()
    {
        _publish(nullptr);
        if (_process) {
            _process->shutdown();
            _process.reset();
        }
    }

    void _stop_engine()
    {
        _idle_timer->stop();
        _end_process();
        if (!_private_dir.isEmpty()) {
            // Only a folder that is still ours is removed with what is in it.
            if (is_private_dir(_private_dir))
                QDir(_private_dir).removeRecursively();
            _private_dir.clear();
        }
    }

    void _restart()
    {
        _end_process();
        _was_ready = false;
        _start();
    }

    QString _find_clamd() const
    {
        const QString injected = _host._options.clamd_path;
        if (!injected.isEmpty())
            return QFileInfo(injected).isExecutable() ? injected : QString();
        // The same installation as the command-line engine: its folder, the system
        // folder beside it (/usr/bin and /usr/sbin), or the portable engine's.
        const QString clamscan_dir = QFileInfo(_host._scanner.clamscan_path).absolutePath();
        const QStringList candidates = {
            clamscan_dir + QStringLiteral("/clamd"),
            QDir::cleanPath(clamscan_dir + QStringLiteral("/../sbin/clamd")),
            _host._scanner.clamav_dir + QStringLiteral("/clamd"),
        };
        for (const QString &candidate : candidates)
            if (QFileInfo(candidate).isExecutable())
                return candidate;
        return {};
    }

    QString _database_dir() const
    {
        // The same set the command-line engine uses.
        const QString dir = _host._scanner.database_dir;
        return dir.isEmpty() ? QString()
                             : scan_signature_folder(dir,
                                 default_engine_database_dirs(_host._scanner.platform(), _host._scanner.clamscan_path));
    }

    QString _runtime_base() const
    {
        // Confined clamd may write below /tmp only (of the places a user can use); the
        // user's runtime folder serves where no confinement says otherwise.
        const Platform &platform = _host._config.platform();
        const QString runtime = platform.env(QStringLiteral("XDG_RUNTIME_DIR"));
        if (!runtime.isEmpty() && is_private_dir(runtime)) {
            QFile profile(QString::fromLatin1(kClamdProfile));
            if (!profile.exists())
                return runtime;
            const QString probe = QDir::cleanPath(runtime) + QStringLiteral("/tolvane-XXXXXX/clamd.sock");
            if (profile.open(QIODevice::ReadOnly)
                && apparmor_allows_write(QString::fromUtf8(profile.readAll()), probe, platform.home_dir))
                return runtime;
        }
        return QStringLiteral("/tmp");
    }

    void _start()
    {
        const Config &config = _host._config;
        // clamd speaks over a local socket only on systems with Unix sockets.
        if (!_host._options.enabled || config.platform().is_windows())
            return;
        const QString clamd = _find_clamd();
        if (clamd.isEmpty())
            return;
        if (_private_dir.isEmpty() || !is_private_dir(_private_dir)) {
            QString why;
            _private_dir = make_private_dir(_runtime_base(), &why);
            if (_private_dir.isEmpty()) {
                qCWarning(realtime_log) << "resident engine not started: no private folder for its socket:" << why;
                return;
            }
        }
        _database = _database_dir();
        ClamdSettings settings;
        settings.socket_path = _private_dir + QStringLiteral("/clamd.sock");
        settings.temp_dir = _private_dir;
        settings.database_dir = _database;
        settings.log_file = config.logs_dir + QStringLiteral("/clamd.log");
        settings.scan_archives = config.get(settings::scan_archives);
        settings.limits = EngineLimits::from_config(config);
        _process = std::make_unique<ResidentEngineProcess>(
            clamd, config.config_dir + QStringLiteral("/clamd.conf"), settings);
        _process->on_ready = [this] {
            _was_ready = true;
            _publish(_process->client());
            qCInfo(realtime_log) << "resident engine ready";
        };
        _process->on_failed = [this](const QString &reason) { _failed(reason); };
        if (!_launch())
            _process.reset();
    }

    // Handed out while it loads: scans wait for it rather than load the signatures twice.
    bool _launch()
    {
        QString error;
        if (!_process->launch(&error)) {
            qCWarning(realtime_log) << "resident engine not started:" << error;
            return false;
        }
        {
            std::lock_guard guard(_shared->lock);
            ++_shared->launches;
        }
        _publish(_process->client());
        return true;
    }

    void _failed(const QString &reason)
    {
        _publish(nullptr);
        qCWarning(realtime_log) << "resident engine unavailable, using clamscan:" << reason;
        // An engine that worked and then died or hung is started again a few times while
        // it is needed; one that never came up (bad signatures) waits for the next update
        // or the next scan.
        if (!_was_ready || _restarts >= kRestarts || holds() == 0)
            return;
        _was_ready = false;
        ++_restarts;
        QTimer::singleShot(kRestartDelayMs, this, [this] {
            if (_process && !_process->is_running() && holds() > 0)
                _launch();
        });
    }

    EngineHost &_host;
    std::shared_ptr<EngineHost::Shared> _shared;
    ThreadInbox *_inbox;  // a child: it moves to the host's thread with the worker
    std::unique_ptr<ResidentEngineProcess> _process;
    QTimer *_idle_timer = nullptr;
    int _listener = 0;
    QString _private_dir;  // holds clamd's socket and scratch files; ours alone
    QString _database;  // the folder the running engine reads
    int _restarts = 0;
    bool _was_ready = false;
};

EngineHost::EngineHost(ClamAVScanner &scanner, Config &config, EngineHostOptions options)
    : _scanner(scanner)
    , _config(config)
    , _options(std::move(options))
    , _shared(std::make_shared<Shared>())
{
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("Tolvane-Engine"));
    _worker = new EngineHostWorker(*this);
    _worker->moveToThread(_thread);
    QObject::connect(_thread, &QThread::finished, _worker, &QObject::deleteLater);
    _thread->start();
    if (!_thread->isRunning()) {
        // No thread (the system's limit on threads or memory): no resident engine;
        // every scan uses clamscan.
        qCWarning(realtime_log) << "resident engine off: its thread could not be started";
        delete _worker;
        delete _thread;
        _worker = nullptr;
        _thread = nullptr;
        return;
    }
    _worker->inbox().call([worker = _worker] { worker->begin(); });
    std::lock_guard guard(_shared->lock);
    _shared->worker = _worker;
}

EngineHost::~EngineHost()
{
    shutdown();
}

void EngineHost::shutdown()
{
    std::lock_guard lifecycle(_lifecycle_lock);
    if (!_thread)
        return;
    {
        std::lock_guard guard(_shared->lock);
        _shared->worker = nullptr;
    }
    _worker->inbox().call([worker = _worker] { worker->finish(); });
    _thread->quit();
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    _worker = nullptr;
}

EngineHost::Use EngineHost::acquire()
{
    if (!_options.enabled || _config.platform().is_windows())
        return {};
    std::lock_guard lifecycle(_lifecycle_lock);
    if (!_worker)
        return {};
    {
        std::lock_guard guard(_shared->lock);
        ++_shared->holds;
    }
    Use use;
    use.hold = std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Shared>(_shared)](void *) {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared)
            return;
        std::lock_guard guard(shared->lock);
        if (--shared->holds == 0 && shared->worker)
            shared->worker->inbox().post([worker = shared->worker] { worker->idle_began(); });
    });
    use.engine = _worker->inbox().call([worker = _worker] { return worker->ensure_running(); }).value_or(nullptr);
    if (!use.engine)
        use.hold.reset();
    return use;
}

std::shared_ptr<ResidentEngine> EngineHost::engine() const
{
    std::lock_guard guard(_shared->lock);
    return _shared->engine && _shared->engine->state() != ResidentEngine::State::Down ? _shared->engine : nullptr;
}

bool EngineHost::has_current_settings() const
{
    std::lock_guard guard(_shared->lock);
    return !_shared->engine || same_settings(_shared->settings, _config);
}

void EngineHost::reload_signatures()
{
    std::lock_guard lifecycle(_lifecycle_lock);
    if (_worker)
        _worker->inbox().post([worker = _worker] { worker->reload_signatures(); });
}

void EngineHost::stop_if_unused()
{
    std::lock_guard lifecycle(_lifecycle_lock);
    if (_worker)
        _worker->inbox().call([worker = _worker] { worker->stop_if_unused(); });
}

int EngineHost::launches() const
{
    std::lock_guard guard(_shared->lock);
    return _shared->launches;
}

qint64 EngineHost::process_id() const
{
    std::lock_guard guard(_shared->lock);
    return _shared->pid;
}

}  // namespace tolvane
