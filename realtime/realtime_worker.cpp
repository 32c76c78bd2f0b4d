#include "realtime/realtime_worker.h"

#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "scanner/signature_database.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(realtime_log)

namespace tolvane {

namespace {

constexpr int kResidentRestarts = 3;
constexpr int kResidentRestartDelayMs = 1500;
// The distribution's confinement of clamd, where it has one (Debian, Ubuntu).
const char *const kClamdProfile = "/etc/apparmor.d/usr.sbin.clamd";

QString clean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// A Downloads folder that is a link (to a second disk, say) is watched at its target.
QString resolved(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? clean(folder) : canonical;
}

}  // namespace

RealtimeWorker::RealtimeWorker(RealtimeProtection &owner)
    : _owner(owner)
{
}

RealtimeWorker::~RealtimeWorker()
{
    shutdown();
}

RealtimeStartResult RealtimeWorker::setup()
{
    ClamAVScanner &scanner = _owner._scanner;
    Config &config = _owner._config;
    const RealtimeOptions &options = _owner._options;
    const Platform &platform = config.platform();

    if (!scanner.is_available())
        return { false, t(QStringLiteral("realtime_error_no_engine")) };
    // Without signatures every scan fails: protection would say "on" and scan nothing.
    if (!signatures_available(scanner.database_dir, default_engine_database_dirs(platform, scanner.clamscan_path)))
        return { false, t(QStringLiteral("realtime_error_no_signatures")) };

    _filter = RealtimeFilter::from_config(config);

    QStringList trees;
    if (config.get_bool("realtime_scan_downloads", true)) {
        const QString downloads = resolved(downloads_folder(platform));
        if (QFileInfo(downloads).isDir())
            trees << downloads;
    }
    QStringList roots;
    QStringList existing_roots;
    if (config.get_bool("realtime_scan_removable", true)) {
        roots = options.removable_roots.isEmpty() ? default_removable_roots(platform) : options.removable_roots;
        for (const QString &root : roots)
            if (QFileInfo(root).isDir())
                existing_roots << clean(root);
    }
    if (trees.isEmpty() && existing_roots.isEmpty())
        return { false, t(QStringLiteral("realtime_error_no_folder")) };

    if (!options.force_fallback_watcher && !platform.is_windows()) {
        WatchResult created;
        _watcher = InotifyWatcher::create(&created);
        if (!_watcher && created.limit_reached)
            return { false, t(QStringLiteral("realtime_error_watch_limit")) };
        if (!_watcher)
            qCWarning(realtime_log) << "inotify unavailable, watching by listing:" << created.error;
    }
    if (!_watcher)
        _watcher = std::make_unique<PollingWatcher>();
    _watcher->skip_folder = [this](const QByteArray &folder) { return _filter.is_excluded_path(folder); };
    _watcher->on_file = [this](const QByteArray &file) { _queue(file); };
    _watcher->on_unwatched = [this](int count, const QString &example) {
        _owner._set_problem(RealtimeProtection::Problem::Watches,
            count == 0 ? QString()
                       : t(QStringLiteral("realtime_degraded_unwatched"),
                           { { QStringLiteral("count"), count }, { QStringLiteral("folder"), example } }));
    };

    for (const QString &tree : trees) {
        const WatchResult r = _watcher->watch_tree(tree);
        if (r.ok)
            continue;
        if (!_watcher->watched_folders().contains(tree) && !_filter.is_excluded_path(tree)) {
            _watcher.reset();
            if (r.limit_reached)
                return { false, t(QStringLiteral("realtime_error_watch_limit")) };
            return { false,
                t(QStringLiteral("realtime_error_watch_failed"),
                    { { QStringLiteral("path"), tree }, { QStringLiteral("error"), r.error } }) };
        }
        qCWarning(realtime_log) << "some folders are not watched:" << r.error;
    }
    if (!roots.isEmpty())
        _watcher->watch_mount_roots(roots);

    // Settings changed while running take effect at once.
    _config_listener = config.add_change_listener([this] {
        QMetaObject::invokeMethod(
            this, [this] { _settings_changed(); }, Qt::QueuedConnection);
    });
    _scanner = std::make_unique<RealtimeScanner>(_owner, _scan_queue);
    {
        std::lock_guard guard(_owner._folders_lock);
        _owner._protected_folders = trees + existing_roots;
    }
    _start_resident();
    return { true, {} };
}

void RealtimeWorker::shutdown()
{
    if (_config_listener) {
        _owner._config.remove_change_listener(_config_listener);
        _config_listener = 0;
    }
    _scan_queue.close();
    if (_scanner) {
        _scanner->join();
        _scanner.reset();
    }
    _watcher.reset();
    _owner._set_engine(nullptr);
    if (_resident) {
        _resident->shutdown();
        _resident.reset();
    }
    if (!_private_dir.isEmpty()) {
        // Only a folder that is still ours is removed with what is in it.
        if (is_private_dir(_private_dir))
            QDir(_private_dir).removeRecursively();
        _private_dir.clear();
    }
    std::lock_guard guard(_owner._folders_lock);
    _owner._protected_folders.clear();
}

QStringList RealtimeWorker::watched_folders() const
{
    QStringList folders = _watcher ? _watcher->watched_folders() : QStringList();
    // Let go of once the list is made and taken by the caller after the blocking call:
    // a hand-off the thread checker sees (the semaphore behind the call is Qt's).
    std::lock_guard guard(_owner._handover_lock);
    return folders;
}

void RealtimeWorker::_queue(const QByteArray &file)
{
    // Watchers report absolute, clean paths: no text round trip, which would change
    // names that are not UTF-8.
    if (_owner._stopping)
        return;
    // Never scanned, and not an arrival: the final name that follows at once is.
    if (is_partial_download(QFile::decodeName(file.mid(file.lastIndexOf('/') + 1))))
        return;
    _scan_queue.push(file);
}

void RealtimeWorker::_settings_changed()
{
    if (_owner._stopping || !_watcher)
        return;
    const RealtimeFilter filter = RealtimeFilter::from_config(_owner._config);
    if (filter.excluded_paths != _filter.excluded_paths) {
        _filter = filter;
        _watcher->resync();
    }
    _filter = filter;
    // The engine reads its options once: a changed one needs a new engine.
    if (_resident
        && (_owner._config.get_bool("scan_archives", true) != _owner._engine_archives
            || EngineLimits::from_config(_owner._config).file_size_mb != _resident->settings().limits.file_size_mb))
        _restart_resident();
}

QString RealtimeWorker::_find_clamd() const
{
    const QString injected = _owner._options.clamd_path;
    if (!injected.isEmpty())
        return QFileInfo(injected).isExecutable() ? injected : QString();
    QString found = QStandardPaths::findExecutable(QStringLiteral("clamd"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("clamd"),
            { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin") });
    if (found.isEmpty()) {
        const QString portable = _owner._scanner.clamav_dir + QStringLiteral("/clamd");
        if (QFileInfo(portable).isExecutable())
            found = portable;
    }
    return found;
}

QString RealtimeWorker::_resident_database_dir() const
{
    // The same set the on-demand scans use.
    const QString dir = _owner._scanner.database_dir;
    return dir.isEmpty() ? QString()
                         : scan_signature_folder(dir,
                             default_engine_database_dirs(_owner._scanner.platform(), _owner._scanner.clamscan_path));
}

QString RealtimeWorker::_runtime_base() const
{
    // Confined clamd may write below /tmp only (of the places a user can use); the
    // user's runtime folder serves where no confinement says otherwise.
    const QString runtime = _owner._config.platform().env(QStringLiteral("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && is_private_dir(runtime)) {
        QFile profile(QString::fromLatin1(kClamdProfile));
        if (!profile.exists())
            return runtime;
        const QString probe = QDir::cleanPath(runtime) + QStringLiteral("/tolvane-XXXXXX/clamd.sock");
        if (profile.open(QIODevice::ReadOnly)
            && apparmor_allows_write(QString::fromUtf8(profile.readAll()), probe, _owner._config.platform().home_dir))
            return runtime;
    }
    return QStringLiteral("/tmp");
}

void RealtimeWorker::_start_resident()
{
    const Config &config = _owner._config;
    // clamd speaks over a local socket only on systems with Unix sockets.
    if (!_owner._options.use_resident_engine || config.platform().is_windows())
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
    _resident_db = _resident_database_dir();
    ClamdSettings settings;
    settings.socket_path = _private_dir + QStringLiteral("/clamd.sock");
    settings.temp_dir = _private_dir;
    settings.database_dir = _resident_db;
    settings.log_file = config.logs_dir + QStringLiteral("/clamd.log");
    settings.scan_archives = config.get_bool("scan_archives", true);
    settings.limits = EngineLimits::from_config(config);
    _owner._engine_archives = settings.scan_archives;
    _resident
        = std::make_unique<ResidentEngineProcess>(clamd, config.config_dir + QStringLiteral("/clamd.conf"), settings);
    _resident->on_ready = [this] { _resident_was_ready = true; };
    _resident->on_failed = [this](const QString &reason) {
        _owner._set_engine(nullptr);
        qCWarning(realtime_log) << "resident engine unavailable, using clamscan:" << reason;
        // An engine that worked and then died or hung is started again a few times; one
        // that never came up (bad database) waits for the next update.
        if (!_resident_was_ready || _resident_restarts >= kResidentRestarts || _owner._stopping)
            return;
        _resident_was_ready = false;
        ++_resident_restarts;
        QTimer::singleShot(kResidentRestartDelayMs, this, [this] {
            QString error;
            if (!_resident || _owner._stopping)
                return;
            if (_resident->launch(&error))
                _owner._set_engine(_resident->client());
            else
                qCWarning(realtime_log) << "resident engine not restarted:" << error;
        });
    };
    QString error;
    if (!_resident->launch(&error)) {
        qCWarning(realtime_log) << "resident engine not started:" << error;
        _resident.reset();
        return;
    }
    // Handed out while it loads: scans wait for it rather than load the database twice.
    _owner._set_engine(_resident->client());
}

void RealtimeWorker::_restart_resident()
{
    _owner._set_engine(nullptr);
    if (_resident) {
        _resident->shutdown();
        _resident.reset();
    }
    _resident_was_ready = false;
    _start_resident();
}

void RealtimeWorker::reload_signatures()
{
    if (!_resident)
        return;
    _resident_restarts = 0;
    // New signatures in a folder the engine does not read, or an engine that never came
    // up (no signatures before): start it again rather than reload.
    if (_resident_database_dir() != _resident_db || !_resident->client()->is_up()) {
        _restart_resident();
        return;
    }
    if (!_resident->client()->reload())
        qCWarning(realtime_log) << "resident engine did not accept the reload";
}

}  // namespace tolvane
