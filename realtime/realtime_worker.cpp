#include "realtime/realtime_worker.h"

#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_DECLARE_LOGGING_CATEGORY(realtime_log)

namespace tolvane {

namespace {

constexpr int kFilesPerRun = 200;  // keeps the command line well inside the system's limit
constexpr int kPollMs = 200;
constexpr int kResidentRestarts = 3;
constexpr int kResidentRestartDelayMs = 3000;

QString clean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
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
    const Config &config = _owner._config;
    const RealtimeOptions &options = _owner._options;
    const Platform &platform = config.platform();

    if (!scanner.is_available())
        return { false, t(QStringLiteral("realtime_error_no_engine")) };

    _filter = RealtimeFilter::from_config(config);

    QStringList trees;
    if (config.get_bool("realtime_scan_downloads", true)) {
        const QString downloads = clean(downloads_folder(platform));
        if (QFileInfo(downloads).isDir())
            trees << downloads;
    }
    QStringList roots;
    bool any_root = false;
    if (config.get_bool("realtime_scan_removable", true)) {
        roots = options.removable_roots.isEmpty() ? default_removable_roots(platform) : options.removable_roots;
        for (const QString &root : roots)
            any_root = any_root || QFileInfo(root).isDir();
    }
    if (trees.isEmpty() && !any_root)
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
    _watcher->skip_folder = [this](const QString &folder) { return _filter.is_excluded_path(folder); };
    _watcher->on_file = [this](const QString &file) { _queue(file); };

    for (const QString &tree : trees) {
        const WatchResult r = _watcher->watch_tree(tree);
        if (r.ok)
            continue;
        if (r.limit_reached) {
            _watcher.reset();
            return { false, t(QStringLiteral("realtime_error_watch_limit")) };
        }
        if (!_watcher->watched_folders().contains(tree) && !_filter.is_excluded_path(tree)) {
            _watcher.reset();
            return { false,
                t(QStringLiteral("realtime_error_watch_failed"),
                    { { QStringLiteral("path"), tree }, { QStringLiteral("error"), r.error } }) };
        }
        qCWarning(realtime_log) << "some folders are not watched:" << r.error;
    }
    if (!roots.isEmpty())
        _watcher->watch_mount_roots(roots);

    _batch_timer = new QTimer(this);
    _batch_timer->setSingleShot(true);
    _batch_timer->setInterval(options.batch_delay_ms);
    connect(_batch_timer, &QTimer::timeout, this, &RealtimeWorker::_scan_batch);

    _start_resident();
    return { true, {} };
}

void RealtimeWorker::shutdown()
{
    if (_batch_timer)
        _batch_timer->stop();
    _batch.clear();
    _batched.clear();
    _watcher.reset();
    _owner._set_engine(nullptr);
    if (_resident) {
        _resident->shutdown();
        _resident.reset();
    }
}

QStringList RealtimeWorker::watched_folders() const
{
    return _watcher ? _watcher->watched_folders() : QStringList();
}

void RealtimeWorker::_queue(const QString &file)
{
    if (_owner._stopping)
        return;
    const QString path = clean(file);
    if (_batched.contains(path))
        return;
    _batch << path;
    _batched.insert(path);
    // Not restarted by later files: a steady stream is still scanned every moment.
    if (_batch_timer && !_batch_timer->isActive())
        _batch_timer->start();
}

bool RealtimeWorker::_should_scan(const QString &file) const
{
    const QFileInfo info(file);
    if (info.isSymLink() || !info.isFile())
        return false;
    const QString name = info.fileName();
    // A partial download is scanned once the browser gives it its final name.
    if (is_partial_download(name) || _filter.has_excluded_extension(name))
        return false;
    return !_filter.is_excluded_path(file) && !_filter.is_too_large(info.size());
}

void RealtimeWorker::_scan_batch()
{
    QStringList files;
    for (const QString &file : std::as_const(_batch))
        if (_should_scan(file))
            files << file;
    _batch.clear();
    _batched.clear();
    if (files.isEmpty() || _owner._stopping)
        return;
    _scan_resident(files);
    if (!files.isEmpty() && !_owner._stopping)
        _scan_clamscan(files);
}

void RealtimeWorker::_handle_result(const ScanEvent &event, const QSet<QString> &batch, QSet<QString> &reported)
{
    if (event.status != QStringLiteral("infected") || !event.threat || event.path.isEmpty())
        return;
    // Only a file of this batch, named by its exact bytes, is acted on.
    const QString file = QFile::decodeName(event.path);
    if (QFile::encodeName(file) != event.path || !batch.contains(file) || reported.contains(file) || _owner._stopping)
        return;
    reported.insert(file);
    ThreatEvent threat { *event.threat, file, QStringLiteral("reported") };
    if (_owner._config.get_bool("quarantine_threats", true))
        threat.action = _owner._scanner.quarantine_path(event.path) ? QStringLiteral("quarantined")
                                                                    : QStringLiteral("quarantine_failed");
    _owner._count_threat();
    _owner._report(threat);
}

void RealtimeWorker::_scan_resident(QStringList &files)
{
    const auto engine = _resident ? _resident->client() : nullptr;
    if (!engine || !engine->is_up())
        return;
    const QSet<QString> batch(files.begin(), files.end());
    QSet<QString> reported;
    QSet<QString> answered;
    ScanLineState state;
    state.total = files.size();
    QList<QByteArray> requests;
    for (const QString &file : std::as_const(files))
        requests << QFile::encodeName(file);
    const auto result = engine->scan_files(
        requests, [this] { return _owner._stopping.load(); },
        [&](const QByteArray &file, const QByteArray &verdict) {
            const ScanEvent event = scan_result_event(file, verdict, state);
            answered.insert(QFile::decodeName(file));
            _handle_result(event, batch, reported);
        });
    _owner._count_scanned(int(state.files_scanned));
    if (result.ok) {
        files.clear();
        return;
    }
    qCWarning(realtime_log) << "resident engine failed, using clamscan:" << result.error;
    engine->set_up(false);
    _owner._set_engine(nullptr);
    QStringList rest;
    for (const QString &file : std::as_const(files))
        if (!answered.contains(file))
            rest << file;
    files = rest;
}

void RealtimeWorker::_scan_clamscan(const QStringList &all_files)
{
    const QSet<QString> batch(all_files.begin(), all_files.end());
    QSet<QString> reported;
    // A name with a line break is left out of a shared run (its lines could pass for
    // another file's); the adapter's own run scans it apart.
    QStringList files;
    for (const QString &file : all_files) {
        if (!file.contains(QLatin1Char('\n'))) {
            files << file;
            continue;
        }
        ScanRun run = _owner._scanner.scan(file, _owner._stopping);
        while (const std::optional<ScanEvent> event = run.next())
            _handle_result(*event, batch, reported);
        _owner._count_scanned(int(run.files_scanned()));
    }
    for (qsizetype from = 0; from < files.size() && !_owner._stopping; from += kFilesPerRun) {
        const QStringList chunk = files.mid(from, kFilesPerRun);
        QStringList command = _owner._scanner.scan_command(chunk);
        if (command.isEmpty())
            return;
        QProcess process;
        process.start(command.takeFirst(), command);
        if (!process.waitForStarted(10000)) {
            qCWarning(realtime_log) << "clamscan could not be started:" << process.errorString();
            return;
        }
        ScanLineState state;
        state.root = chunk.size() == 1 ? chunk.first() : QString();
        state.total = chunk.size();
        // Each file of the chunk is a root of its own: a line counts only for one of them.
        for (const QString &file : chunk)
            state.roots << QFile::encodeName(file);
        QByteArray out, err;
        auto drain = [&](bool final) {
            out += process.readAllStandardOutput();
            err += process.readAllStandardError();
            qsizetype end;
            while ((end = out.indexOf('\n')) >= 0 || (final && !out.isEmpty())) {
                const QByteArray line = end >= 0 ? out.left(end) : out;
                out.remove(0, end >= 0 ? end + 1 : out.size());
                if (const auto event = parse_scan_line(QByteArrayView(line), state))
                    _handle_result(*event, batch, reported);
            }
            while ((end = err.indexOf('\n')) >= 0 || (final && !err.isEmpty())) {
                const QByteArray line = end >= 0 ? err.left(end) : err;
                err.remove(0, end >= 0 ? end + 1 : err.size());
                parse_scan_error_line(QString::fromUtf8(line), state);
            }
        };
        while (process.state() != QProcess::NotRunning) {
            if (_owner._stopping) {
                process.kill();
                process.waitForFinished(2000);
                return;
            }
            process.waitForReadyRead(kPollMs);
            drain(false);
        }
        drain(true);
        _owner._count_scanned(int(state.files_scanned));
        EngineExit exit;
        exit.kind = process.exitStatus() == QProcess::CrashExit ? EngineExit::Kind::Crashed : EngineExit::Kind::Exited;
        exit.code = process.exitCode();
        const ScanEvent closing = closing_scan_event(state, exit);
        if (closing.status == QStringLiteral("error"))
            qCWarning(realtime_log) << "real-time scan failed:" << closing.message;
    }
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
    // The same database the on-demand scans use: ours when it holds anything.
    const QString dir = _owner._scanner.database_dir;
    const QDir d(dir);
    return !dir.isEmpty() && d.exists() && !d.isEmpty() ? dir : QString();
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
    QString socket = config.config_dir + QStringLiteral("/clamd.sock");
#ifdef Q_OS_UNIX
    if (!socket_path_fits(socket)) {
        const QString dir = QDir::tempPath() + QStringLiteral("/tolvane-") + QString::number(::getuid());
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        socket = dir + QStringLiteral("/clamd.sock");
    }
#endif
    _resident_db = _resident_database_dir();
    ClamdSettings settings;
    settings.socket_path = socket;
    settings.database_dir = _resident_db;
    settings.log_file = config.logs_dir + QStringLiteral("/clamd.log");
    settings.scan_archives = config.get_bool("scan_archives", true);
    _resident
        = std::make_unique<ResidentEngineProcess>(clamd, config.config_dir + QStringLiteral("/clamd.conf"), settings);
    _resident->on_ready = [this] {
        _resident_was_ready = true;
        _owner._set_engine(_resident->client());
    };
    _resident->on_failed = [this](const QString &reason) {
        _owner._set_engine(nullptr);
        qCWarning(realtime_log) << "resident engine unavailable, using clamscan:" << reason;
        // An engine that worked and then died is started again a few times; one that
        // never came up (no signatures, bad database) waits for the next update.
        if (!_resident_was_ready || _resident_restarts >= kResidentRestarts || _owner._stopping)
            return;
        _resident_was_ready = false;
        ++_resident_restarts;
        QTimer::singleShot(kResidentRestartDelayMs, this, [this] {
            QString error;
            if (_resident && !_owner._stopping && !_resident->launch(&error))
                qCWarning(realtime_log) << "resident engine not restarted:" << error;
        });
    };
    QString error;
    if (!_resident->launch(&error)) {
        qCWarning(realtime_log) << "resident engine not started:" << error;
        _resident.reset();
    }
}

void RealtimeWorker::reload_signatures()
{
    if (!_resident)
        return;
    _resident_restarts = 0;
    // New signatures in a folder the engine does not read, or an engine that never came
    // up (no signatures before): start it again rather than reload.
    if (_resident_database_dir() != _resident_db || !_resident->client()->is_up()) {
        _owner._set_engine(nullptr);
        _resident->shutdown();
        _resident.reset();
        _start_resident();
        return;
    }
    if (!_resident->client()->reload())
        qCWarning(realtime_log) << "resident engine did not accept the reload";
}

}  // namespace tolvane
