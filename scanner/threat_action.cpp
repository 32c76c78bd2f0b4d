// Acting on a threat an engine reported: only the file that holds it is moved.
#include "scanner/clamav_scanner.h"
#include "scanner/engine_limits.h"
#include "scanner/scanned_file.h"
#include "utils/fs_path.h"
#include "utils/private_dir.h"

#include <QDir>
#include <QProcess>

#include <ctime>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace tolvane {

namespace {

// A load of a large database comes first.
constexpr int kCheckDeadlineMs = 10 * 60 * 1000;

#ifdef Q_OS_UNIX
qint64 change_ns(const struct stat &st)
{
    return qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}
#endif

// The file and each folder from its root down are unchanged since the window began. A
// change time equal to the start counts as a change: file times are as coarse as the
// clock the window starts on, so a swap in that same tick carries exactly the start.
bool unchanged_since(const ScannedFile &file, const ScanWindow &window)
{
#ifdef Q_OS_UNIX
    struct stat st { };
    if (::fstat(file.fd(), &st) != 0 || change_ns(st) >= window.start_ns)
        return false;
    const QByteArray &path = file.path().bytes();
    const QByteArray *root = nullptr;
    for (const QByteArray &candidate : window.roots)
        if (path_is_under(path, candidate) && (!root || candidate.size() > root->size()))
            root = &candidate;
    if (!root)
        return false;
    for (qsizetype cut = path.lastIndexOf('/'); cut >= root->size() && cut > 0; cut = path.lastIndexOf('/', cut - 1)) {
        if (::fstatat(AT_FDCWD, path.left(cut).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || change_ns(st) >= window.start_ns)
            return false;
    }
    return true;
#else
    Q_UNUSED(file);
    Q_UNUSED(window);
    return false;
#endif
}

}  // namespace

qint64 ScanWindow::now_ns()
{
#ifdef Q_OS_LINUX
    // The coarse clock is the one the kernel stamps file changes with.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
#else
    return 0;
#endif
}

QuarantineOutcome ClamAVScanner::quarantine_scanned(const ScannedFile &file)
{
    return _quarantine->quarantine_scanned(file);
}

std::variant<ScannedFile, QuarantineOutcome> ClamAVScanner::_confirm_reported(
    const QByteArray &file_path, const DescriptorCheck &check, const ScanWindow *window, const FileIdentity &read) const
{
    ScannedFile file = ScannedFile::open(file_path);
    if (!file.is_open()) {
        if (file.failure() == OpenFailure::NotPlain) {
            qCWarning(tolvane_log).noquote()
                << QStringLiteral("Not quarantined, left in place: %1 changed while it was being moved (%2)")
                       .arg(display_path(file_path), file.error());
            return QuarantineOutcome::Changed;
        }
        qCCritical(tolvane_log).noquote()
            << QStringLiteral("Failed to quarantine file: %1: %2").arg(display_path(file_path), file.error());
        return QuarantineOutcome::Failed;
    }
    auto another_file = [&file_path] {
        qCWarning(tolvane_log).noquote() << QStringLiteral(
            "Not quarantined, left in place: %1 changed while it was being moved (another file stands at its name)")
                                                .arg(display_path(file_path));
        return QuarantineOutcome::Changed;
    };
    if (read.valid) {
        if (file.identity() == read)
            return file;
        return another_file();
    }
    if (!check && window && unchanged_since(file, *window))
        return file;
    const std::optional<bool> threat = check ? check(file.fd()) : check_descriptor(file.fd());
    if (!threat) {
        qCCritical(tolvane_log).noquote()
            << QStringLiteral("Failed to quarantine file: the engine could not check %1 again")
                   .arg(display_path(file_path));
        return QuarantineOutcome::Failed;
    }
    if (!*threat)
        return another_file();
    return file;
}

QuarantineOutcome ClamAVScanner::quarantine_reported(
    const FilePath &file_path, const DescriptorCheck &check, const ScanWindow *window, const FileIdentity &read)
{
    auto confirmed = _confirm_reported(file_path.bytes(), check, window, read);
    if (const auto *outcome = std::get_if<QuarantineOutcome>(&confirmed))
        return *outcome;
    return quarantine_scanned(std::get<ScannedFile>(confirmed));
}

std::vector<QuarantineOutcome> ClamAVScanner::quarantine_reported(const std::vector<ReportedThreat> &threats)
{
    std::vector<QuarantineOutcome> outcomes(threats.size(), QuarantineOutcome::Failed);
    std::vector<ScannedFile> files;
    std::vector<size_t> where;
    files.reserve(threats.size());
    for (size_t i = 0; i < threats.size(); ++i) {
        auto confirmed = _confirm_reported(threats[i].path.bytes(), threats[i].check, nullptr, threats[i].read);
        if (auto *file = std::get_if<ScannedFile>(&confirmed)) {
            files.push_back(std::move(*file));
            where.push_back(i);
        } else {
            outcomes[i] = std::get<QuarantineOutcome>(confirmed);
        }
    }
    if (files.empty())
        return outcomes;
    std::vector<const ScannedFile *> group;
    for (const ScannedFile &file : files)
        group.push_back(&file);
    const std::vector<QuarantineOutcome> moved = _quarantine->quarantine_scanned(group);
    for (size_t k = 0; k < moved.size(); ++k)
        outcomes[where[k]] = moved[k];
    return outcomes;
}

std::optional<bool> ClamAVScanner::check_descriptor(int fd) const
{
    // A killed engine leaves what it unpacked: a folder of the check's own takes it.
    const ScratchDir scratch(QDir::tempPath());
    ScanCommand settings = engine_command(ScanSettings::from_config(config));
    settings.temp_dir = scratch.path();
    const QStringList command = build_scan_command(settings, { QStringLiteral("-") });
    QProcess engine;
    engine.setProcessChannelMode(QProcess::SeparateChannels);
    // Opened again through the descriptor's own entry: the same open file, whatever
    // its name is now.
    engine.setStandardInputFile(QStringLiteral("/proc/self/fd/%1").arg(fd));
    engine.start(command.first(), command.mid(1), QIODevice::ReadOnly);
    if (!engine.waitForStarted(-1))
        return std::nullopt;
    if (!engine.waitForFinished(kCheckDeadlineMs)) {
        engine.kill();
        engine.waitForFinished(5000);
        return std::nullopt;
    }
    if (engine.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    // One line, "stdin: <result>". Status 1 also comes with the alerts for the engine's
    // limits and for encryption: they confirm no threat (a large clean file renamed onto
    // the threat's name would be moved), so only a signature does.
    const QByteArray out = engine.readAllStandardOutput().trimmed();
    ScanLineState errors;
    for (const QByteArray &line : engine.readAllStandardError().split('\n'))
        parse_scan_error_line(QString::fromUtf8(line), errors);
    if (errors.scratch_failed)
        return std::nullopt;
    const qsizetype cut = out.lastIndexOf(": ");
    if (cut < 0)
        return std::nullopt;
    const EngineVerdict verdict = classify_engine_result(QByteArrayView(out).sliced(cut + 2));
    if (engine.exitCode() == 1 && verdict.kind == EngineVerdict::Kind::Threat)
        return true;
    if (engine.exitCode() == 0 && verdict.kind == EngineVerdict::Kind::Clean && out.endsWith(": OK"))
        return false;
    return std::nullopt;
}

}  // namespace tolvane
