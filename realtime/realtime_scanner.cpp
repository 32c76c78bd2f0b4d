#include "realtime/realtime_scanner.h"

#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_DECLARE_LOGGING_CATEGORY(realtime_log)

namespace tolvane {

namespace {

constexpr int kFilesPerRun = 200;  // keeps the command line well inside the system's limit
constexpr int kBatchMax = 1000;  // settings and stop are looked at again after this many
constexpr int kPollMs = 200;
constexpr int kFailedBatchesForDegraded = 3;
constexpr qsizetype kScannedMemory = 200000;
// Bounds the descriptors a group holds open (the file and its record each).
constexpr size_t kThreatGroupMax = 100;

// A name the engine's command line cannot carry: given as text, it reaches the
// system as other bytes.
bool text_loses_bytes(const QByteArray &path)
{
    return QFile::encodeName(QFile::decodeName(path)) != path;
}

// By bytes: the decoded name of a folder that is not UTF-8 names no folder.
bool folder_is_writable(const QByteArray &folder)
{
#ifdef Q_OS_UNIX
    return ::access(folder.constData(), W_OK) == 0;
#else
    return QFileInfo(QFile::decodeName(folder)).isWritable();
#endif
}

QByteArray file_name_of(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

}  // namespace

ScanQueue::ScanQueue(std::function<TimePoint()> now)
    : _now(std::move(now))
{
}

void ScanQueue::push(const QByteArray &path)
{
    {
        std::lock_guard guard(_lock);
        if (_closed || _queued.contains(path))
            return;
        const TimePoint now = _now();
        std::optional<std::chrono::steady_clock::duration> gap;
        if (_last_arrival)
            gap = now - *_last_arrival;
        _last_arrival = now;
        _queued.insert(path);
        _files.push_back({ path, now, gap });
    }
    _changed.notify_one();
}

std::optional<ScanQueue::TimePoint> ScanQueue::_due_locked(int delay_ms, int max) const
{
    if (_files.empty())
        return std::nullopt;
    // A full batch gains nothing by waiting.
    if (max > 0 && _files.size() >= size_t(max))
        return _files[size_t(max) - 1].arrived;
    const Waiting &oldest = _files.front();
    const std::chrono::milliseconds delay(qMax(delay_ms, 0));
    if (!oldest.gap || *oldest.gap >= delay)
        return oldest.arrived;
    // Not pushed back past the delay by later files.
    return std::min(oldest.arrived + delay, *_last_arrival + std::min<std::chrono::milliseconds>(kSettle, delay));
}

std::optional<ScanQueue::TimePoint> ScanQueue::due(int delay_ms, int max) const
{
    std::lock_guard guard(_lock);
    return _due_locked(delay_ms, max);
}

QList<QByteArray> ScanQueue::take(int delay_ms, int max)
{
    std::unique_lock guard(_lock);
    for (;;) {
        if (_closed)
            return {};
        const std::optional<TimePoint> due = _due_locked(delay_ms, max);
        if (!due) {
            _changed.wait(guard);
            continue;
        }
        // Every arrival wakes this wait: it may move the moment the files are due.
        const TimePoint now = _now();
        if (*due <= now)
            break;
        _changed.wait_for(guard, *due - now);
    }
    QList<QByteArray> out;
    while (!_files.empty() && (max <= 0 || out.size() < max)) {
        out << _files.front().path;
        _queued.remove(_files.front().path);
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
    , _mover([this](std::vector<ThreatMover::Found> &group) { _handle_threats(group); }, kThreatGroupMax)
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
    _mover.close();
    // A count kept for threats that never came is written now.
    _owner._count_threats(0);
}

void RealtimeScanner::_run()
{
    for (;;) {
        QList<QByteArray> batch = _queue.take(_owner._options.batch_delay_ms, kBatchMax);
        if (batch.isEmpty() || _owner._stopping)
            return;
        if (batch.removeAll(ScanQueue::kEngineCheck) > 0)
            _check_engine();
        if (batch.isEmpty() || _owner._stopping)
            continue;
        // A threat still being moved is not found again as a new file.
        _mover.wait_idle();
        _scan_batch(batch);
    }
}

void RealtimeScanner::_check_engine()
{
    const auto stopping = [this] { return _owner._stopping.load(); };
    bool answers = false;
    if (const auto engine = _owner._engine_outdated() ? nullptr : _owner._engine_for_scans())
        answers = engine->wait_until_ready(stopping) && engine->ping(5000);
    if (!answers && !_owner._stopping) {
        // The fallback every batch would take: it loads the signatures as a scan does.
        QTemporaryDir folder;  // private to this user, whatever else shares the folder
        const QString probe = folder.filePath(QStringLiteral("engine-check.txt"));
        QFile file(probe);
        if (folder.isValid() && file.open(QIODevice::WriteOnly) && file.write("Tolvane engine check\n") > 0) {
            file.close();
            ScanRun run = _owner._scanner.scan(probe, ScanSettings::from_config(_owner._config), _owner._stopping);
            while (run.next()) { }
            answers = run.files_scanned() > 0;
        }
    }
    if (_owner._stopping)
        return;
    _failed_batches = answers ? 0 : kFailedBatchesForDegraded;
    _owner._set_engine_failing(!answers);
}

void RealtimeScanner::_scan_batch(const QList<QByteArray> &batch)
{
    // The settings as they are now: an exclusion added a moment ago already holds.
    _filter = RealtimeFilter::from_config(_owner._config);
    if (_scanned.size() > kScannedMemory)
        _scanned.clear();
    QList<QByteArray> files;
    for (const QByteArray &file : batch) {
        const auto stamp = file_stamp(file);
        // An empty file holds nothing to scan. One caught between its creation and its
        // first write (a walk of a new folder during a burst) comes back with its close
        // event, or with the next catch-up, once it has content: scanned once, complete.
        if (!stamp || !stamp->regular || stamp->size == 0)
            continue;
        // Suffixes are matched on the decoded name; folders by bytes, so a folder that
        // only decodes like an excluded one does not hide what is in it.
        const QString name = QFile::decodeName(file_name_of(file));
        // A partial download is scanned once the browser gives it its final name.
        // A file over the size limit still goes to the engine, which reports it as not
        // fully scanned instead of letting it pass unseen.
        if (is_partial_download(name) || _filter.has_excluded_extension(name) || _filter.is_excluded_path(file))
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
    // A scan setting just changed: the engine is being started again with it.
    for (int i = 0; i < 40 && _owner._engine_outdated() && !_owner._stopping; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool answered = false;
    if (const auto engine = _owner._engine_outdated() ? nullptr : _owner._engine_for_scans())
        answered = _scan_resident(engine, files);
    if (!files.isEmpty() && !_owner._stopping)
        answered = _scan_clamscan(files) || answered;
    if (_owner._stopping)
        return;
    // Unanswered files are not remembered as scanned: reported again, they are tried again.
    if (!answered)
        for (const QByteArray &file : std::as_const(files))
            _scanned.remove(file);
    // An engine that answers nothing, batch after batch, leaves the user unprotected.
    _failed_batches = answered ? 0 : _failed_batches + 1;
    if (_failed_batches == 0)
        _owner._set_engine_failing(false);
    else if (_failed_batches >= kFailedBatchesForDegraded)
        _owner._set_engine_failing(true);
}

MoveFailure RealtimeScanner::_quarantine_failure(const QByteArray &file) const
{
    if (!file_stamp(file))
        return MoveFailure::Gone;
    if (!folder_is_writable(file.left(qMax<qsizetype>(file.lastIndexOf('/'), 1))))
        return MoveFailure::FolderNotWritable;
    const QFileInfo store(_owner._config.quarantine_dir);
    if (!store.isDir() || !store.isWritable())
        return MoveFailure::StoreNotWritable;
    return MoveFailure::Other;
}

void RealtimeScanner::_handle_result(
    const ScanEvent &event, const Batch &batch, Batch &reported, const FileIdentity &read)
{
    if (event.unscanned && !event.path.isEmpty()) {
        // Not a threat, so nothing is moved; but never passed as clean either.
        if (!batch.contains(event.path.bytes()) || reported.contains(event.path.bytes()) || _owner._stopping)
            return;
        reported.insert(event.path.bytes());
        _owner._count_unscanned();
        _owner._report({ {}, event.path, ThreatAction::NotFullyScanned, {}, event.unscanned });
        return;
    }
    if (event.status != ScanStatus::Infected || !event.threat || event.path.isEmpty())
        return;
    // Only a file of this batch, named by its exact bytes, is acted on.
    const QByteArray &file = event.path.bytes();
    if (!batch.contains(file) || reported.contains(file) || _owner._stopping)
        return;
    reported.insert(file);
    ThreatMover::Found found { { *event.threat, event.path, ThreatAction::Reported, {}, {} }, { event.path, {}, read },
        _owner._config.get(settings::quarantine_threats) };
    if (found.quarantine)
        found.file.check = _descriptor_check();
    _mover.push(std::move(found));
}

void RealtimeScanner::_handle_threats(std::vector<ThreatMover::Found> &group)
{
    // A threat reported by name goes alone: the engine's second look at it may load all
    // signatures, and the threats beside it need not wait for that.
    auto needs_look = [](const ThreatMover::Found &found) { return found.quarantine && !found.file.read.valid; };
    for (size_t from = 0; from < group.size();) {
        size_t to = from + 1;
        if (!needs_look(group[from]))
            while (to < group.size() && !needs_look(group[to]))
                ++to;
        _handle_group(std::span(group).subspan(from, to - from), to < group.size());
        from = to;
    }
}

void RealtimeScanner::_handle_group(std::span<ThreatMover::Found> group, bool more_in_hand)
{
    // As for a result that comes once stop has begun: nothing more is done.
    if (_owner._stopping)
        return;
    std::vector<ReportedThreat> files;
    std::vector<ThreatEvent *> moving;
    for (ThreatMover::Found &found : group) {
        if (found.quarantine) {
            files.push_back(found.file);
            moving.push_back(&found.threat);
        }
    }
    const std::vector<QuarantineOutcome> outcomes = _owner._scanner.quarantine_reported(files);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        ThreatEvent &threat = *moving[i];
        if (outcomes[i] == QuarantineOutcome::Moved) {
            threat.action = ThreatAction::Quarantined;
        } else if (outcomes[i] == QuarantineOutcome::Changed) {
            threat.action = ThreatAction::QuarantineFailed;
            threat.move_failure = MoveFailure::Changed;
        } else {
            threat.action = ThreatAction::QuarantineFailed;
            threat.move_failure = _quarantine_failure(files[i].path.bytes());
        }
    }
    // Only a file taken out of reach counts as blocked; one left in place keeps the
    // user at risk until it is dealt with. Counted before any is reported, one write of
    // the store for the whole group.
    int blocked = 0;
    QList<FilePath> left;
    for (const ThreatMover::Found &found : group) {
        if (found.threat.action == ThreatAction::Quarantined)
            ++blocked;
        else
            left << found.file.path;
    }
    _owner._count_threats(blocked, more_in_hand || _mover.waiting() > 0);
    _owner._note_threats_left(left);
    for (const ThreatMover::Found &found : group)
        _owner._report(found.threat);
}

DescriptorCheck RealtimeScanner::_descriptor_check() const
{
    // The resident engine when it answers; the command-line engine otherwise.
    const auto engine = _owner._engine_for_scans();
    if (!engine || !engine->is_up())
        return {};
    return [engine, this](int fd) -> std::optional<bool> {
        if (const std::optional<bool> threat = engine->descriptor_holds_threat(fd))
            return threat;
        return _owner._scanner.check_descriptor(fd);
    };
}

bool RealtimeScanner::_scan_resident(const std::shared_ptr<ResidentEngine> &engine, QList<QByteArray> &files)
{
    // While it loads, the batch waits: clamscan now would load the database twice.
    if (!engine->wait_until_ready([this] { return _owner._stopping.load(); }))
        return false;
    const Batch batch(files.begin(), files.end());
    Batch reported;
    Batch answered;
    ScanLineState state;
    state.total = files.size();
    const auto result = engine->scan_files(
        files, [this] { return _owner._stopping.load(); },
        [&](const QByteArray &file, const QByteArray &verdict, const FileIdentity &identity) {
            const ScanEvent event = scan_result_event(file, verdict, state);
            answered.insert(file);
            _handle_result(event, batch, reported, identity);
        });
    _owner._count_scanned(int(state.files_scanned));
    if (result.ok) {
        files.clear();
        return true;
    }
    qCWarning(realtime_log) << "resident engine failed, using clamscan:" << result.error;
    engine->set_up(false);
    QList<QByteArray> rest;
    for (const QByteArray &file : std::as_const(files))
        if (!answered.contains(file))
            rest << file;
    files = rest;
    return !answered.isEmpty();
}

bool RealtimeScanner::_scan_clamscan(const QList<QByteArray> &all_files)
{
    const Batch batch(all_files.begin(), all_files.end());
    Batch reported;
    bool any_answer = false;
    // The settings as they are for this batch: a change applies from the next one.
    const ScanSettings settings = ScanSettings::from_config(_owner._config);
    // A name with a line break is left out of a shared run (its lines could pass for
    // another file's); the adapter's own run scans it apart. A name the command line
    // cannot carry is scanned through a link.
    QStringList files;
    QList<QByteArray> linked;
    for (const QByteArray &file : all_files) {
        if (text_loses_bytes(file)) {
            linked << file;
            continue;
        }
        const QString text = QFile::decodeName(file);
        if (!file.contains('\n')) {
            files << text;
            continue;
        }
        if (_owner._stopping)
            return any_answer;
        ScanRun run = _owner._scanner.scan(text, settings, _owner._stopping);
        while (const std::optional<ScanEvent> event = run.next())
            _handle_result(*event, batch, reported);
        _owner._count_scanned(int(run.files_scanned()));
        any_answer = any_answer || run.files_scanned() > 0;
    }
    for (qsizetype from = 0; from < files.size() && !_owner._stopping; from += kFilesPerRun) {
        const QStringList chunk = files.mid(from, kFilesPerRun);
        ScanLineState state;
        state.root = chunk.size() == 1 ? chunk.first() : QString();
        state.total = chunk.size();
        // Each file of the chunk is a root of its own: a line counts only for one of them.
        for (const QString &file : chunk)
            state.roots << QFile::encodeName(file);
        const std::optional<bool> answered
            = _run_clamscan(_owner._scanner.engine_command(settings), chunk, state, batch, reported);
        if (!answered)
            return any_answer;
        any_answer = any_answer || *answered;
    }
    if (!linked.isEmpty() && !_owner._stopping)
        any_answer = _scan_through_links(linked, settings, batch, reported) || any_answer;
    return any_answer;
}

bool RealtimeScanner::_scan_through_links(
    const QList<QByteArray> &files, const ScanSettings &settings, const Batch &batch, Batch &reported)
{
    // Links with plain names in a private folder: each result belongs to its link by
    // construction, and stands for the file the link names.
    QTemporaryDir links;
    if (!links.isValid()) {
        qCWarning(realtime_log) << "cannot scan files with names that are not UTF-8:" << links.errorString();
        return false;
    }
    const QByteArray link_dir = QFile::encodeName(QDir::cleanPath(links.path()));
    QHash<QByteArray, QByteArray> targets;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QByteArray link = link_dir + '/' + QByteArray::number(i);
        std::error_code ec;
        std::filesystem::create_symlink(fs_path(files[i]), fs_path(link), ec);
        if (!ec)
            targets.insert(link, files[i]);
    }
    // The settings' command, following links; the files were filtered by the settings
    // already, and the link names hold no line break.
    ScanCommand command = _owner._scanner.engine_command(settings);
    command.excluded_paths.clear();
    command.windows = false;
    command.follow_file_links = true;
    ScanLineState state;
    state.total = targets.size();
    state.roots = { link_dir };
    state.resolve = [&targets](const QByteArray &file, bool) -> std::optional<QByteArray> {
        const auto found = targets.constFind(file);
        if (found == targets.constEnd())
            return std::nullopt;
        return *found;
    };
    return _run_clamscan(command, { QFile::decodeName(link_dir) }, state, batch, reported).value_or(false);
}

std::optional<bool> RealtimeScanner::_run_clamscan(
    ScanCommand settings, const QStringList &targets, ScanLineState &state, const Batch &batch, Batch &reported)
{
    // What the engine unpacks is removed with the run, even when the engine is killed.
    const ScratchDir scratch(QDir::tempPath());
    settings.temp_dir = scratch.path();
    QStringList command = build_scan_command(settings, targets);
    QProcess process;
    process.start(command.takeFirst(), command);
    if (!process.waitForStarted(10000)) {
        qCWarning(realtime_log) << "clamscan could not be started:" << process.errorString();
        return std::nullopt;
    }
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
            return std::nullopt;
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
    if (closing.status == ScanStatus::Error)
        qCWarning(realtime_log) << "real-time scan failed:" << int(closing.error) << closing.exit_code
                                << closing.message;
    // Its "OK"s were no scans: the files are tried again, and a run of such batches
    // shows as an engine that fails.
    return state.files_scanned > 0 && !state.scratch_failed;
}

}  // namespace tolvane
