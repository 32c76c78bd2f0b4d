#include "realtime/realtime_scanner.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

Q_DECLARE_LOGGING_CATEGORY(realtime_log)

namespace tolvane {

namespace {

constexpr int kFilesPerRun = 200;  // keeps the command line well inside the system's limit
constexpr int kBatchMax = 1000;  // settings and stop are looked at again after this many
constexpr int kPollMs = 200;
constexpr int kFailedBatchesForDegraded = 3;
constexpr qsizetype kScannedMemory = 200000;

}  // namespace

void ScanQueue::push(const QString &path)
{
    {
        std::lock_guard guard(_lock);
        if (_closed || _queued.contains(path))
            return;
        _queued.insert(path);
        _files.push_back(path);
    }
    _changed.notify_one();
}

QStringList ScanQueue::take(int delay_ms, int max)
{
    std::unique_lock guard(_lock);
    const bool was_empty = _files.empty();
    _changed.wait(guard, [this] { return _closed || !_files.empty(); });
    if (_closed)
        return {};
    // Not restarted by later files: a steady stream is still scanned every moment.
    if (was_empty && delay_ms > 0)
        _changed.wait_for(guard, std::chrono::milliseconds(delay_ms), [this] { return _closed; });
    if (_closed)
        return {};
    QStringList out;
    while (!_files.empty() && out.size() < max) {
        out << _files.front();
        _queued.remove(_files.front());
        _files.pop_front();
    }
    return out;
}

void ScanQueue::close()
{
    {
        std::lock_guard guard(_lock);
        _closed = true;
        _files.clear();
        _queued.clear();
    }
    _changed.notify_all();
}

qsizetype ScanQueue::size() const
{
    std::lock_guard guard(_lock);
    return qsizetype(_files.size());
}

RealtimeScanner::RealtimeScanner(RealtimeProtection &owner, ScanQueue &queue)
    : _owner(owner)
    , _queue(queue)
    , _thread([this] { _run(); })
{
}

RealtimeScanner::~RealtimeScanner()
{
    join();
}

void RealtimeScanner::join()
{
    if (_thread.joinable())
        _thread.join();
}

void RealtimeScanner::_run()
{
    for (;;) {
        const QStringList batch = _queue.take(_owner._options.batch_delay_ms, kBatchMax);
        if (batch.isEmpty() || _owner._stopping)
            return;
        _scan_batch(batch);
    }
}

void RealtimeScanner::_scan_batch(const QStringList &batch)
{
    // The settings as they are now: an exclusion added a moment ago already holds.
    _filter = RealtimeFilter::from_config(_owner._config);
    if (_scanned.size() > kScannedMemory)
        _scanned.clear();
    QStringList files;
    for (const QString &file : batch) {
        const auto stamp = file_stamp(file);
        if (!stamp || !stamp->regular)
            continue;
        const QString name = QFileInfo(file).fileName();
        // A partial download is scanned once the browser gives it its final name.
        if (is_partial_download(name) || _filter.has_excluded_extension(name) || _filter.is_excluded_path(file)
            || _filter.is_too_large(stamp->size))
            continue;
        if (_owner._is_trusted(file, *stamp))
            continue;
        const auto seen = _scanned.constFind(file);
        if (seen != _scanned.cend() && *seen == *stamp)
            continue;
        _scanned.insert(file, *stamp);
        files << file;
    }
    if (files.isEmpty() || _owner._stopping)
        return;
    // scan_archives just changed: the engine is being started again with it.
    const bool archives = _owner._config.get_bool("scan_archives", true);
    for (int i = 0; i < 40 && archives != _owner._engine_archives && !_owner._stopping; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool answered = false;
    if (const auto engine = archives == _owner._engine_archives ? _owner._engine_for_scans() : nullptr)
        answered = _scan_resident(engine, files);
    if (!files.isEmpty() && !_owner._stopping)
        answered = _scan_clamscan(files) || answered;
    if (_owner._stopping)
        return;
    // Unanswered files are not remembered as scanned: reported again, they are tried again.
    if (!answered)
        for (const QString &file : std::as_const(files))
            _scanned.remove(file);
    // An engine that answers nothing, batch after batch, leaves the user unprotected.
    _failed_batches = answered ? 0 : _failed_batches + 1;
    if (_failed_batches == 0)
        _owner._set_problem(RealtimeProtection::Problem::Engine, {});
    else if (_failed_batches >= kFailedBatchesForDegraded)
        _owner._set_problem(RealtimeProtection::Problem::Engine, t(QStringLiteral("realtime_degraded_engine")));
}

QString RealtimeScanner::_quarantine_failure(const QString &file) const
{
    const QFileInfo info(file);
    if (!info.exists())
        return t(QStringLiteral("realtime_quarantine_error_gone"));
    if (!QFileInfo(info.absolutePath()).isWritable())
        return t(QStringLiteral("realtime_quarantine_error_folder"));
    const QFileInfo store(_owner._config.quarantine_dir);
    if (!store.isDir() || !store.isWritable())
        return t(QStringLiteral("realtime_quarantine_error_store"));
    return t(QStringLiteral("realtime_quarantine_error_other"));
}

void RealtimeScanner::_handle_result(const ScanEvent &event, const QSet<QString> &batch, QSet<QString> &reported)
{
    if (event.status != QStringLiteral("infected") || !event.threat || event.path.isEmpty())
        return;
    // Only a file of this batch, named by its exact bytes, is acted on.
    const QString file = QFile::decodeName(event.path);
    if (QFile::encodeName(file) != event.path || !batch.contains(file) || reported.contains(file) || _owner._stopping)
        return;
    reported.insert(file);
    ThreatEvent threat { *event.threat, file, QStringLiteral("reported"), {} };
    if (_owner._config.get_bool("quarantine_threats", true)) {
        if (_owner._scanner.quarantine_path(event.path)) {
            threat.action = QStringLiteral("quarantined");
        } else {
            threat.action = QStringLiteral("quarantine_failed");
            threat.error = _quarantine_failure(file);
        }
    }
    // Only a file taken out of reach counts as blocked.
    if (threat.action == QStringLiteral("quarantined"))
        _owner._count_threat();
    _owner._report(threat);
}

bool RealtimeScanner::_scan_resident(const std::shared_ptr<ResidentEngine> &engine, QStringList &files)
{
    // While it loads, the batch waits: clamscan now would load the database twice.
    if (!engine->wait_until_ready([this] { return _owner._stopping.load(); }))
        return false;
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
        return true;
    }
    qCWarning(realtime_log) << "resident engine failed, using clamscan:" << result.error;
    engine->set_up(false);
    QStringList rest;
    for (const QString &file : std::as_const(files))
        if (!answered.contains(file))
            rest << file;
    files = rest;
    return !answered.isEmpty();
}

bool RealtimeScanner::_scan_clamscan(const QStringList &all_files)
{
    const QSet<QString> batch(all_files.begin(), all_files.end());
    QSet<QString> reported;
    bool any_answer = false;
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
        any_answer = any_answer || run.files_scanned() > 0;
    }
    for (qsizetype from = 0; from < files.size() && !_owner._stopping; from += kFilesPerRun) {
        const QStringList chunk = files.mid(from, kFilesPerRun);
        QStringList command = _owner._scanner.scan_command(chunk);
        if (command.isEmpty())
            return any_answer;
        QProcess process;
        process.start(command.takeFirst(), command);
        if (!process.waitForStarted(10000)) {
            qCWarning(realtime_log) << "clamscan could not be started:" << process.errorString();
            return any_answer;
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
                return any_answer;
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
        any_answer = any_answer || state.files_scanned > 0;
    }
    return any_answer;
}

}  // namespace tolvane
