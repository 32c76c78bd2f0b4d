#include "realtime/realtime_worker.h"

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

constexpr int kEngineCheckMs = 60 * 1000;
// Looks at a working fallback once in this many checks.
constexpr int kQuietEngineChecks = 10;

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
    , _inbox(new ThreadInbox(this))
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
        return RealtimeStartResult::failed(RealtimeStartFailure::NoEngine);
    // Without signatures every scan fails: protection would say "on" and scan nothing.
    if (!signatures_available(scanner.database_dir, default_engine_database_dirs(platform, scanner.clamscan_path)))
        return RealtimeStartResult::failed(RealtimeStartFailure::NoSignatures);

    _filter = RealtimeFilter::from_config(config);

    QStringList trees;
    if (config.get(settings::realtime_scan_downloads)) {
        const QString downloads = resolved(downloads_folder(platform));
        if (QFileInfo(downloads).isDir())
            trees << downloads;
    }
    QStringList roots;
    QStringList existing_roots;
    if (config.get(settings::realtime_scan_removable)) {
        roots = options.removable_roots.isEmpty() ? default_removable_roots(platform) : options.removable_roots;
        for (const QString &root : roots)
            if (QFileInfo(root).isDir())
                existing_roots << clean(root);
    }
    if (trees.isEmpty() && existing_roots.isEmpty())
        return RealtimeStartResult::failed(RealtimeStartFailure::NoFolder);

    if (!options.force_fallback_watcher && !platform.is_windows()) {
        WatchResult created;
        _watcher = InotifyWatcher::create(&created);
        if (!_watcher && created.limit_reached)
            return RealtimeStartResult::failed(RealtimeStartFailure::WatchLimit);
        if (!_watcher)
            qCWarning(realtime_log) << "inotify unavailable, watching by listing:" << created.error;
    }
    if (!_watcher)
        _watcher = std::make_unique<PollingWatcher>();
    _watcher->skip_folder = [this](const QByteArray &folder) { return _filter.is_excluded_path(folder); };
    _watcher->on_file = [this](const QByteArray &file) { _queue(file); };
    _watcher->on_unwatched
        = [this](int count, const QByteArray &example) { _owner._set_unwatched(count, FilePath(example)); };

    for (const QString &tree : trees) {
        const WatchResult r = _watcher->watch_tree(tree);
        if (r.ok)
            continue;
        if (!_watcher->watched_folders().contains(tree) && !_filter.is_excluded_path(tree)) {
            _watcher.reset();
            if (r.limit_reached)
                return RealtimeStartResult::failed(RealtimeStartFailure::WatchLimit);
            return RealtimeStartResult::failed(RealtimeStartFailure::WatchFailed, FilePath::from_text(tree), r.error);
        }
        qCWarning(realtime_log) << "some folders are not watched:" << r.error;
    }
    if (!roots.isEmpty())
        _watcher->watch_mount_roots(roots);

    // Settings changed while running take effect at once.
    _config_listener = config.add_change_listener([this](const std::string &key) {
        if (key == settings::excluded_paths.key || key == settings::excluded_extensions.key)
            _inbox->post([this] { _settings_changed(); });
    });
    _scanner = std::make_unique<RealtimeScanner>(_owner, _scan_queue);
    {
        std::lock_guard guard(_owner._folders_lock);
        _owner._protected_folders = trees + existing_roots;
    }
    // Taken while it loads: protection scans wait for it rather than load the
    // signatures a second time.
    if (_owner._host)
        _engine = _owner._host->acquire();
    // Protection is shown as working only while an engine answers: found out now, not at
    // the first download, and again while none does (or the resident one is gone), so a
    // recovery shows by itself. A fallback that works is looked at seldom: each look
    // loads the signatures.
    check_engine();
    _engine_checks = new QTimer(this);
    connect(_engine_checks, &QTimer::timeout, this, [this] {
        const bool failing = _owner.health().engine_failing;
        const bool resident_gone = _owner._host && _owner._host->launches() > 0 && !_owner._engine_for_scans();
        if (failing || (resident_gone && ++_checks_skipped >= kQuietEngineChecks)) {
            _checks_skipped = 0;
            check_engine();
        }
    });
    _engine_checks->start(kEngineCheckMs);
    return RealtimeStartResult::started();
}

void RealtimeWorker::shutdown()
{
    if (_shut_down)
        return;
    _shut_down = true;
    _inbox->close();
    if (_engine_checks)
        _engine_checks->stop();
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
    _engine = {};
    std::lock_guard guard(_owner._folders_lock);
    _owner._protected_folders.clear();
}

QStringList RealtimeWorker::watched_folders() const
{
    return _watcher ? _watcher->watched_folders() : QStringList();
}

void RealtimeWorker::check_engine()
{
    if (!_shut_down)
        _scan_queue.push(ScanQueue::kEngineCheck);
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
}

}  // namespace tolvane
