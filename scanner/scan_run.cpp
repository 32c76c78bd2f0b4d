// The scan run: pre-count, engine process, output pumping and shutdown.
#include "scanner/clamav_scanner.h"
#include "scanner/tree_walk.h"
#include "utils/fs_path.h"
#include "utils/private_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace tolvane {

namespace {

constexpr qint64 kCountCap = 10000;
// How long one wait for output may last: the stop request is seen within this.
constexpr int kPollMs = 100;
constexpr int kTerminateGraceMs = 2000;
constexpr int kGatherMs = 5;
// More than this at once means the engine outruns the reader: from then on the run
// reads without pausing.
constexpr qsizetype kGatherBytes = 16 * 1024;
// A partial standard-error line longer than this is noise, not a message.
constexpr qsizetype kMaxErrorLine = 64 * 1024;
// Lines of one run that are logged as not attributable; the rest are only counted.
constexpr qint64 kLoggedUnattributed = 20;

qint64 count_tree(const QString &path, qint64 cap, const std::function<bool()> &stop)
{
    TreeWalk walk = start_walk(path);
    continue_walk(walk, cap, stop);
    return std::max<qint64>(walk.count, 1);
}

bool path_exists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

}  // namespace

qint64 ClamAVScanner::_count_files(const QString &path)
{
    return count_tree(path, kCountCap, {});
}

struct ScanRun::Impl {
    enum class Phase { NotStarted, Running, Done };

    // The engine and settings the adapter gave the run when it was made.
    QString clamscan_path;
    QString database_dir;
    ScanSettings settings;
    ScanCommand command;  // made when the run starts
    QList<QByteArray> excluded;
    bool windows = false;
    QStringList paths;
    std::function<bool()> external_stop;
    std::atomic<bool> stop_flag { false };

    Phase phase = Phase::NotStarted;
    ScanLineState state;
    // Roots the engine scans, normalised, in the order given; each gets a closing event.
    QStringList roots;
    // Events decided at once (missing roots, closing events), handed out in order.
    QList<ScanEvent> queued;
    std::unique_ptr<QProcess> engine;
    std::unique_ptr<ScratchDir> scratch;  // the engine's, for the whole run
    QByteArray out;
    qsizetype out_pos = 0;
    QByteArray err;
    bool streaming = false;  // the last wait found output at once
    bool outrun = false;  // the engine once wrote faster than pausing can take

    // Past the capped pre-count, the whole tree is counted in the background so
    // progress on large trees is measured against the real total.
    std::thread counter;
    std::atomic<bool> counter_stop { false };
    std::atomic<qint64> counted { 0 };
    TreeWalk walk;
    QList<QByteArray> own_dirs;
    // How the run over the roots ended, once it has; then the run over the links.
    std::optional<EngineExit> main_exit;
    std::unique_ptr<QTemporaryDir> links;

    ~Impl() { finish(); }

    bool stopping() const { return stop_flag.load() || (external_stop && external_stop()); }

    std::optional<ScanEvent> next()
    {
        if (!queued.isEmpty())
            return take_queued();
        switch (phase) {
        case Phase::NotStarted:
            return start();
        case Phase::Running:
            return pump();
        case Phase::Done:
            break;
        }
        return std::nullopt;
    }

    std::optional<ScanEvent> take_queued()
    {
        if (stopping()) {
            finish();
            queued.clear();
            return std::nullopt;
        }
        return queued.takeFirst();
    }

    ScanEvent error_event(const QString &root, ScanError error, const QString &message = {}) const
    {
        ScanEvent event;
        event.file = root;
        event.progress = 100;
        event.status = ScanStatus::Error;
        event.error = error;
        event.message = message;
        event.files_scanned = state.files_scanned;
        return event;
    }

    std::optional<ScanEvent> start()
    {
        phase = Phase::Done;  // until the engine runs, every way out ends the run
        // A missing root is reported and left out; the engine scans the others in one run.
        QStringList targets;
        for (const QString &path : std::as_const(paths)) {
            const QString root = normalised_path(path, windows);
            if (!path_exists(path)) {
                queued.append(error_event(root, ScanError::PathMissing));
                continue;
            }
            if (std::optional<ScanEvent> special = not_regular_root_event(QFile::encodeName(root))) {
                queued.append(*special);
                continue;
            }
            roots << root;
            // Absolute, so every result line names a path that can be checked against it.
            targets << normalised_path(QFileInfo(path).absoluteFilePath(), windows);
            state.roots << path_bytes(targets.last());
        }
        if (roots.isEmpty())
            return next();
        state.root = roots.first();
        command = ClamAVScanner::_engine_command(clamscan_path, database_dir, windows, settings);
        // What the engine unpacks goes to a folder of the run's own, removed when the run
        // ends: an engine stopped in the middle of an archive leaves its members behind.
        scratch = std::make_unique<ScratchDir>(QDir::tempPath());
        if (scratch->path().isEmpty() && !windows)
            qCWarning(tolvane_log).noquote()
                << QStringLiteral("No private scratch folder for the engine: ") + scratch->error();
        command.temp_dir = scratch->path();

        state.resolve = [this, top = state.roots](const QByteArray &file, bool threat) -> std::optional<QByteArray> {
            if (is_below_any(file, own_dirs))
                return std::nullopt;
            if (!threat)
                return file;
            // Only a file that is there can be what the engine read; a single-file root
            // may be a link the engine followed.
            std::error_code ec;
            const auto status = top.contains(file) ? std::filesystem::status(fs_path(file), ec)
                                                   : std::filesystem::symlink_status(fs_path(file), ec);
            if (ec || !std::filesystem::is_regular_file(status))
                return std::nullopt;
            return file;
        };
        state.on_unattributed = [this](const QByteArray &line) {
            if (state.unattributed <= kLoggedUnattributed)
                qCWarning(tolvane_log).noquote()
                    << QStringLiteral("Engine output not attributed to a scanned file, ignored: ") + display_path(line);
        };

        const auto stop = [this] { return stopping(); };
        walk = start_walk(targets, excluded);
        continue_walk(walk, kCountCap, stop);
        if (stopping())
            return std::nullopt;
        state.total = std::max<qint64>(walk.count, 1);
        counted = state.total;
        if (!walk.done) {
            // Goes on from where the capped count stopped rather than walking the tree again.
            counter = std::thread([this] {
                continue_walk(
                    walk, 0, [this] { return counter_stop.load() || stopping(); },
                    [this](qint64 n) {
                        qint64 seen = counted.load();
                        while (n > seen && !counted.compare_exchange_weak(seen, n)) { }
                    });
            });
        }

        if (const std::optional<QString> why = start_engine(build_scan_command(command, targets))) {
            finish();
            const ScanError error = why->isEmpty() ? ScanError::EngineMissing : ScanError::Described;
            for (const QString &root : std::as_const(roots))
                queued.append(error_event(root, error, *why));
            return next();
        }
        phase = Phase::Running;
        return next();
    }

    // Nothing, or why the engine could not be started: empty when it is not installed.
    std::optional<QString> start_engine(const QStringList &command)
    {
        engine = std::make_unique<QProcess>();
        engine->setProcessChannelMode(QProcess::SeparateChannels);
        engine->setStandardInputFile(QProcess::nullDevice());
        engine->setProgram(command.first());
        engine->setArguments(command.mid(1));
        engine->start(QIODevice::ReadOnly);
        if (engine->waitForStarted(-1))
            return std::nullopt;
        const bool missing = engine->error() == QProcess::FailedToStart && !QFileInfo::exists(command.first());
        return missing ? QString() : engine->errorString();
    }

    // Files whose path holds a line break were left out of the run: a line of theirs
    // could pass for another file's. They are scanned now through links with plain
    // names in a private folder, so each result belongs to its link by construction.
    // True when such a run has started.
    bool start_odd_files()
    {
        if (counter.joinable())
            counter.join();
        if (walk.odd_files.empty() || stopping())
            return false;
        links = std::make_unique<QTemporaryDir>();
        if (!links->isValid()) {
            qCCritical(tolvane_log).noquote()
                << QStringLiteral("Cannot scan files whose names hold line breaks: ") + links->errorString();
            return false;
        }
        const QByteArray link_dir = path_bytes(QDir::cleanPath(links->path()));
        QHash<QByteArray, QByteArray> targets;
        for (size_t i = 0; i < walk.odd_files.size(); ++i) {
            const QByteArray link = link_dir + '/' + QByteArray::number(qulonglong(i));
            std::error_code ec;
            std::filesystem::create_symlink(fs_path(walk.odd_files[i]), fs_path(link), ec);
            if (!ec)
                targets.insert(link, walk.odd_files[i]);
        }
        walk.odd_files.clear();
        state.roots = { link_dir };
        auto main_resolve = state.resolve;
        state.resolve = [targets, main_resolve](const QByteArray &file, bool threat) -> std::optional<QByteArray> {
            const auto found = targets.constFind(file);
            if (found == targets.constEnd())
                return std::nullopt;
            return main_resolve(*found, threat);
        };
        // The run's own engine, database and settings; the files were walked with its
        // exclusions already, and the link names hold no line break.
        ScanCommand links_command = command;
        links_command.excluded_paths.clear();
        links_command.windows = false;
        links_command.follow_file_links = true;
        out.clear();
        out_pos = 0;
        err.clear();
        if (const std::optional<QString> why
            = start_engine(build_scan_command(links_command, { display_path(link_dir) }))) {
            qCCritical(tolvane_log).noquote() << QStringLiteral("Cannot scan files whose names hold line breaks: ")
                    + (why->isEmpty() ? QStringLiteral("the engine is not installed") : *why);
            engine.reset();
            return false;
        }
        return true;
    }

    std::optional<ScanEvent> take_line()
    {
        for (;;) {
            const qsizetype newline = out.indexOf('\n', out_pos);
            if (newline < 0) {
                out.remove(0, out_pos);
                out_pos = 0;
                return std::nullopt;
            }
            const QByteArrayView raw(out.constData() + out_pos, newline - out_pos);
            out_pos = newline + 1;
            if (std::optional<ScanEvent> event = parse_bytes(raw))
                return event;
        }
    }

    std::optional<ScanEvent> parse_bytes(QByteArrayView raw)
    {
        state.total = std::max(state.total, counted.load());
        // File names are bytes: the line is parsed as it came.
        return parse_scan_line(raw, state);
    }

    void drain_stderr(bool final)
    {
        err += engine->readAllStandardError();
        qsizetype from = 0;
        for (qsizetype newline; (newline = err.indexOf('\n', from)) >= 0; from = newline + 1)
            parse_scan_error_line(QString::fromUtf8(err.constData() + from, newline - from), state);
        err.remove(0, from);
        if (final && !err.isEmpty())
            parse_scan_error_line(QString::fromUtf8(err), state);
        if (final || err.size() > kMaxErrorLine)
            err.clear();
    }

    std::optional<ScanEvent> pump()
    {
        QElapsedTimer waited;
        for (;;) {
            if (stopping()) {
                finish();
                return std::nullopt;
            }
            if (std::optional<ScanEvent> event = take_line())
                return event;
            drain_stderr(false);
            if (engine->state() == QProcess::NotRunning) {
                out += engine->readAllStandardOutput();
                if (std::optional<ScanEvent> event = take_line())
                    return event;
                if (!out.isEmpty()) {
                    // A last line without a line end.
                    const QByteArray rest = std::exchange(out, {});
                    if (std::optional<ScanEvent> event = parse_bytes(rest))
                        return event;
                }
                drain_stderr(true);
                EngineExit exit;
                exit.kind = engine->exitStatus() == QProcess::CrashExit ? EngineExit::Kind::Crashed
                                                                        : EngineExit::Kind::Exited;
                exit.code = engine->exitCode();
                engine->close();
                engine.reset();
                if (!main_exit) {
                    main_exit = exit;
                    // Not after a failed engine (no signatures, bad options): it would fail again.
                    if (closing_scan_event(state, exit).status == ScanStatus::Complete && start_odd_files())
                        continue;
                } else if (main_exit->kind == EngineExit::Kind::Exited
                    && (main_exit->code == 0 || main_exit->code == 1)) {
                    // The first run's failure stands; otherwise the last one speaks.
                    main_exit = exit;
                }
                finish();
                const ScanEvent closing = closing_scan_event(state, *main_exit);
                for (const QString &root : std::as_const(roots)) {
                    queued.append(closing);
                    queued.back().file = root;
                }
                return next();
            }
            // The engine writes one line per file: while it streams, let lines gather for a
            // moment so its writes do not wake this thread one by one.
            if (streaming)
                std::this_thread::sleep_for(std::chrono::milliseconds(kGatherMs));
            waited.start();
            const bool ready = engine->waitForReadyRead(kPollMs);
            const qsizetype before = out.size();
            out += engine->readAllStandardOutput();
            const qsizetype got = out.size() - before;
            outrun = outrun || got >= kGatherBytes;
            streaming = !outrun && ready && got > 0 && waited.elapsed() < kGatherMs;
            // Standard output closed while the engine still runs: wait for its exit
            // instead, so this loop does not spin.
            if (!ready && waited.elapsed() < kPollMs / 4 && engine->state() != QProcess::NotRunning)
                engine->waitForFinished(kPollMs);
        }
    }

    void end_engine()
    {
        if (!engine)
            return;
        if (engine->state() != QProcess::NotRunning) {
            engine->terminate();
            if (!engine->waitForFinished(kTerminateGraceMs)) {
                engine->kill();
                engine->waitForFinished(5000);
            }
        }
        engine->close();
        engine.reset();
    }

    void finish()
    {
        counter_stop = true;
        if (counter.joinable())
            counter.join();
        end_engine();
        scratch.reset();
        phase = Phase::Done;
    }
};

ScanRun::ScanRun(std::unique_ptr<Impl> impl)
    : _impl(std::move(impl))
{
}
ScanRun::ScanRun(ScanRun &&) noexcept = default;
ScanRun &ScanRun::operator=(ScanRun &&) noexcept = default;
ScanRun::~ScanRun() = default;

std::optional<ScanEvent> ScanRun::next()
{
    return _impl ? _impl->next() : std::nullopt;
}

void ScanRun::request_stop()
{
    if (_impl)
        _impl->stop_flag = true;
}

bool ScanRun::stop_requested() const
{
    return _impl && _impl->stopping();
}

qint64 ScanRun::files_scanned() const
{
    return _impl ? _impl->state.files_scanned : 0;
}

ScanRun ClamAVScanner::_make_run(
    const QStringList &paths, const ScanSettings &settings, std::function<bool()> external_stop) const
{
    auto impl = std::make_unique<ScanRun::Impl>();
    impl->clamscan_path = clamscan_path;
    impl->database_dir = database_dir;
    impl->settings = settings;
    impl->excluded = folder_bytes(settings.excluded_paths) + folder_bytes(settings.own_data_dirs);
    impl->own_dirs = folder_bytes(settings.own_data_dirs);
    impl->windows = _platform.is_windows();
    impl->paths = paths;
    impl->external_stop = std::move(external_stop);
    return ScanRun(std::move(impl));
}

}  // namespace tolvane
