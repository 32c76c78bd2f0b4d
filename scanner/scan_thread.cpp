#include "scanner/scan_thread.h"

#include "realtime/engine_host.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/scan_output.h"
#include "utils/fs_path.h"

#include <QFileInfo>

#include <QElapsedTimer>
#include <QSet>
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

namespace tolvane {

ScanThread::ScanThread(ClamAVScanner &scanner_ref, ScanRequest scan_request, QObject *parent)
    : QThread(parent)
    , scanner(scanner_ref)
    , request(std::move(scan_request))
{
}

void ScanThread::stop()
{
    _stop_requested.store(true);
}

void ScanThread::run()
{
    auto failed = [this](const QString &why) {
        ScanOutcome outcome;
        outcome.end = ScanOutcome::End::Failed;
        outcome.scanned_nothing = true;
        outcome.failure = why;
        emit scan_ended(outcome);
    };
    try {
        _run_scan();
    } catch (const std::exception &failure) {
        failed(QString::fromLocal8Bit(failure.what()));
    } catch (...) {
        failed({});
    }
}

bool ScanThread::_scan_with_resident_engine(
    const std::function<bool(const ScanEvent &, const FileIdentity &)> &handle, qint64 &files)
{
    EngineHost::Use use;
    _engine = request.resident_engine;
    if (!_engine && request.engine_host) {
        use = request.engine_host->acquire();
        _engine = use.engine;
    }
    if (!_engine)
        return false;
    if (_engine->state() == ResidentEngine::State::Starting) {
        qCInfo(tolvane_log).noquote() << QStringLiteral("Waiting for the resident engine to load its signatures");
        emit engine_loading();
    }
    qint64 per_file_events = 0;
    qint64 closing_count = -1;
    const bool used = resident_scan(
        *_engine, request.paths, request.settings.all_excluded(), [this] { return _stop_requested.load(); },
        std::function<void(const ScanEvent &, const FileIdentity &)>(
            [&](const ScanEvent &event, const FileIdentity &read) {
                if (event.status == ScanStatus::Complete || event.status == ScanStatus::Error)
                    closing_count = std::max(closing_count, event.files_scanned);
                else if (event_read_a_file(event))
                    _files_so_far.store(files + ++per_file_events);
                handle(event, read);
            }));
    if (used)
        files += closing_count >= 0 ? closing_count : per_file_events;
    return used;
}

DescriptorCheck ScanThread::descriptor_check() const
{
    // The resident engine when it is up; the command-line engine otherwise.
    if (_engine && _engine->is_up())
        return [engine = _engine, this](int fd) -> std::optional<bool> {
            if (const std::optional<bool> threat = engine->descriptor_holds_threat(fd))
                return threat;
            return scanner.check_descriptor(fd);
        };
    return {};
}

void ScanThread::_run_scan()
{
    _start_time = Clock::now();
    ScanOutcome outcome;
    int &threats = outcome.threats_found;
    qint64 files = 0;

    // One engine line per file would flood the window: only the latest event of
    // each interval goes out, and a pending one is sent before a threat and at the end.
    std::optional<std::pair<int, QString>> pending;
    QElapsedTimer since_sent;
    auto send_pending = [&] {
        if (!pending)
            return;
        emit progress(pending->first, pending->second);
        pending.reset();
        since_sent.start();
    };

    ScanWindow window;
    window.start_ns = ScanWindow::now_ns();
    for (const QString &path : request.paths)
        window.roots << path_bytes(normalised_path(QFileInfo(path).absoluteFilePath(), false));

    // Error and closing events name the roots in their normalised form.
    QSet<QString> roots;
    for (const QString &path : request.paths)
        roots.insert(normalised_path(path, scanner.platform().is_windows()));
    QSet<QString> failed_roots;
    auto root_failed = [&](const QString &root, ScanError error, const QString &message, int exit_code = 0) {
        if (failed_roots.contains(root))
            return;
        failed_roots.insert(root);
        outcome.failed_roots.append({ root, error, message, exit_code });
    };

    // Takes one event; false once a stop was asked for (the event is dropped).
    // Threats reported so far: when the resident engine is lost mid-scan the command-line
    // scanner goes over the roots again and would report them twice.
    QSet<FilePath> reported_threats;
    QSet<FilePath> reported_unscanned;
    auto handle = [&](const ScanEvent &event, const FileIdentity &read) {
        if (_stop_requested.load())
            return false;
        pending = std::make_pair(event.progress, event.file);
        // Only a result the adapter attributed to a file it scanned names a threat.
        const bool is_threat = event.threat && !event.threat->isEmpty() && !event.path.isEmpty();
        if (is_threat && reported_threats.contains(event.path))
            return true;
        if (is_threat)
            reported_threats.insert(event.path);
        if (is_threat || !since_sent.isValid() || since_sent.elapsed() >= PROGRESS_INTERVAL_MS)
            send_pending();
        if (is_threat) {
            ++threats;
            std::optional<QuarantineOutcome> outcome;
            if (request.quarantine_threats)
                outcome = scanner.quarantine_reported(event.path, descriptor_check(), &window, read);
            emit threat_found(event.file, *event.threat, event.path);
            if (outcome == QuarantineOutcome::Changed)
                emit threat_changed(event.path);
            else if (outcome)
                emit threat_quarantined(event.path, *outcome == QuarantineOutcome::Moved);
        }
        if (event.unscanned && !event.path.isEmpty() && !reported_unscanned.contains(event.path)) {
            reported_unscanned.insert(event.path);
            send_pending();
            ++outcome.not_fully_scanned;
            emit not_fully_scanned(event.file, *event.unscanned, event.path);
        }
        if (event.status == ScanStatus::Error)
            root_failed(event.file, event.error, event.message, event.exit_code);
        return true;
    };

    // All roots in one engine run: the signatures are loaded once per scan.
    try {
        const bool resident
            = !_stop_requested.load() && !request.paths.isEmpty() && _scan_with_resident_engine(handle, files);
        outcome.resident_engine = resident;
        if (resident)
            qCInfo(tolvane_log).noquote() << QStringLiteral("Scan ran on the resident engine (clamd)");
        if (!_stop_requested.load() && !request.paths.isEmpty() && !resident) {
            qCInfo(tolvane_log).noquote() << QStringLiteral("Scan runs on the command-line engine (clamscan)");
            ScanRun run = scanner.scan(request.paths, request.settings, _stop_requested);
            while (std::optional<ScanEvent> event = run.next()) {
                _files_so_far.store(files + run.files_scanned());
                if (!handle(*event, {}))
                    break;
            }
            files += run.files_scanned();
            _files_so_far.store(files);
        }
    } catch (const std::exception &failure) {
        // The adapter failed before its engine ran (counting, listing): the roots not
        // reported yet are lost.
        for (const QString &path : request.paths)
            root_failed(normalised_path(path, scanner.platform().is_windows()), ScanError::Described,
                QString::fromLocal8Bit(failure.what()));
    }
    const bool stopped = _stop_requested.load();
    _files_so_far.store(files);
    send_pending();

    const qint64 elapsed_us = Clock::now().to_usecs() - _start_time.to_usecs();
    outcome.duration_seconds = static_cast<int>(std::max<qint64>(0, elapsed_us / 1000000));
    outcome.files_scanned = std::min<qint64>(files, std::numeric_limits<int>::max());

    // A scan in which no path could be scanned at all has failed: nothing to record.
    const bool all_failed = std::all_of(
        roots.cbegin(), roots.cend(), [&failed_roots](const QString &root) { return failed_roots.contains(root); });
    outcome.end = stopped                ? ScanOutcome::End::Stopped
        : outcome.failed_roots.isEmpty() ? ScanOutcome::End::Complete
                                         : ScanOutcome::End::Failed;
    outcome.scanned_nothing = !stopped && !request.paths.isEmpty() && all_failed;
    emit scan_ended(outcome);
}

}  // namespace tolvane
