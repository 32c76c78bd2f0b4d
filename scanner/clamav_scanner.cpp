/*
 * Locates the clamscan program and the signature folder once, at construction, then answers
 * questions about them, builds engine command lines and hands out scan runs. Both single-path
 * scan() overloads wrap the path in a list, and both list overloads reduce their stop source to
 * one callable for _make_run, so a token and a flag take the same route from there. scan_file()
 * drives such a run to its first decisive event. The quarantine and delete methods hold no logic
 * of their own: they forward to the one store the adapter owns.
 */
#include "scanner/clamav_scanner.h"

#include "scanner/quarantine_store.h"
#include "scanner/signature_database.h"
#include "utils/config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>

namespace tolvane {

Q_LOGGING_CATEGORY(tolvane_log, "Tolvane")

namespace {

// Puts a failure into the same string that otherwise carries the version, so callers of
// get_version() need no separate error path.
QString unknown_version(const QString &why)
{
    return QStringLiteral("Unknown (error: ") + why + QLatin1Char(')');
}

}  // namespace

// The initialisers depend on each other and run in the order the class declares the members, not
// in the order written here: _find_clamav() reads _platform, _get_clamscan_path() reads
// clamav_dir, and _get_database_dir() reads config. Moving a declaration in the header could make
// one of them read a member that is not yet set.
ClamAVScanner::ClamAVScanner(Config &config_store, Platform platform)
    : _platform(std::move(platform))
    , config(config_store)
    , clamav_dir(_find_clamav())
    , clamscan_path(_get_clamscan_path())
    , database_dir(_get_database_dir())
    , _quarantine(std::make_unique<QuarantineStore>(config_store.quarantine_dir, _platform))
{
    // Scans still run without it (on the engine's own database), so this is logged
    // rather than fatal.
    if (!QDir().mkpath(database_dir))
        qCCritical(tolvane_log).noquote()
            << QStringLiteral("Cannot create the signature database directory ") + database_dir;
}

ClamAVScanner::~ClamAVScanner() = default;

// Always gives a folder, even when no engine was found: the portable one is then the answer, and
// is_available() is what tells whether a program is there.
QString ClamAVScanner::_find_clamav() const
{
    const QString portable = _platform.join(_platform.base_dir, QStringLiteral("clamav_portable"));
    if (!_platform.is_windows())
        return portable;

    auto env_or = [this](const QString &name, const QString &fallback) {
        return _platform.has_env(name) ? _platform.env(name) : fallback;
    };
    const QString clamav = QStringLiteral("ClamAV");
    // In order of preference: a portable copy wins over an installed one.
    const QStringList candidates {
        portable,
        _platform.join(env_or(QStringLiteral("PROGRAMFILES"), QStringLiteral("C:\\Program Files")), clamav),
        _platform.join(env_or(QStringLiteral("PROGRAMFILES(X86)"), QStringLiteral("C:\\Program Files (x86)")), clamav),
        _platform.join(env_or(QStringLiteral("LOCALAPPDATA"), QString()), clamav),
    };
    for (const QString &dir : candidates) {
        // Looks for the program rather than the folder, so a leftover folder without clamscan.exe
        // does not hide a working installation further down the list.
        if (_platform.exists(_platform.join(dir, QStringLiteral("clamscan.exe"))))
            return dir;
    }
    return portable;
}

namespace {

// "clamscan" on the search path of the given environment; empty when absent.
QString find_on_path(const Platform &platform)
{
    // Empty entries are dropped: "/usr/bin::/bin" gives two folders, and a PATH of nothing but
    // separators gives an empty list, caught below.
    const QStringList dirs = platform.env(QStringLiteral("PATH")).split(QDir::listSeparator(), Qt::SkipEmptyParts);
    if (dirs.isEmpty())
        return {};  // an empty list would make Qt search the process's own PATH
    return QStandardPaths::findExecutable(QStringLiteral("clamscan"), dirs);
}

}  // namespace

// The preference depends on the platform: on Windows the folder already chosen decides and PATH is
// not consulted, elsewhere a clamscan on PATH comes before the portable copy.
QString ClamAVScanner::_get_clamscan_path() const
{
    if (_platform.is_windows())
        return _platform.join(clamav_dir, QStringLiteral("clamscan.exe"));
    const QString on_path = find_on_path(_platform);
    return on_path.isEmpty() ? _platform.join(clamav_dir, QStringLiteral("clamscan")) : on_path;
}

QString ClamAVScanner::_get_database_dir() const
{
    return _platform.join(config.config_dir, QStringLiteral("clamav_db"));
}

bool ClamAVScanner::is_available() const
{
    if (_platform.exists(clamscan_path))
        return true;
    return !_platform.is_windows() && !find_on_path(_platform).isEmpty();
}

QString ClamAVScanner::get_version() const
{
    QProcess process;
    process.setProgram(clamscan_path);
    process.setArguments({ QStringLiteral("--version") });
    // With the null device as input the child reads end of file at once instead of waiting for
    // input that never comes.
    process.setStandardInputFile(QProcess::nullDevice());
    // One deadline covers both waits: if starting takes 3 seconds, 7 remain for finishing.
    const QDeadlineTimer deadline(10000);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(static_cast<int>(deadline.remainingTime())))
        return unknown_version(process.errorString());
    // QProcess takes -1 as "wait for ever", so the clamp keeps a negative remainder from removing
    // the limit.
    if (!process.waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
        process.kill();
        // Lets QProcess collect the killed child before the object is destroyed, again with a
        // limit.
        process.waitForFinished(3000);
        return unknown_version(QStringLiteral("no answer within 10 seconds"));
    }
    // An engine that printed its version and then died still told it; only a line
    // that reads as one counts, so a crash's garbage is not shown as a version.
    const QString printed
        = QString::fromUtf8(process.readAllStandardOutput().left(4096)).trimmed().section(QLatin1Char('\n'), 0, 0);
    // The prefix is tested only after a crash; after a normal exit the first line is returned as
    // printed, whatever the exit code.
    if (process.exitStatus() == QProcess::CrashExit && !printed.startsWith(QStringLiteral("ClamAV ")))
        return unknown_version(process.errorString());
    return printed;
}

ScanCommand ClamAVScanner::engine_command(const ScanSettings &settings) const
{
    return _engine_command(clamscan_path, database_dir, _platform.is_windows(), settings);
}

// Static, so it works from its arguments alone and needs no adapter. The `windows` flag goes into
// the command as given, while the system's database folders are looked up for the current
// platform.
ScanCommand ClamAVScanner::_engine_command(
    const QString &clamscan_path, const QString &database_dir, bool windows, const ScanSettings &settings)
{
    ScanCommand command;
    command.clamscan_path = clamscan_path;
    // Anything else there (an empty folder, a stray file) must not make the engine
    // drop its own database for ours; and ours never hides a newer one of the system's.
    command.database_dir
        = scan_signature_folder(database_dir, default_engine_database_dirs(Platform::current(), clamscan_path));
    command.excluded_paths = settings.all_excluded();
    command.scan_archives = settings.scan_archives;
    command.limits = settings.limits;
    command.windows = windows;
    return command;
}

QStringList ClamAVScanner::scan_command(const ScanSettings &settings, const QStringList &targets) const
{
    return build_scan_command(engine_command(settings), targets);
}

QStringList ClamAVScanner::own_data_dirs(const Config &config)
{
    return program_data_dirs(config);
}

ScanRun ClamAVScanner::scan(const QString &path, const ScanSettings &settings, std::stop_token stop) const
{
    return scan(QStringList { path }, settings, std::move(stop));
}

ScanRun ClamAVScanner::scan(const QString &path, const ScanSettings &settings, const std::atomic<bool> &stop_flag) const
{
    return scan(QStringList { path }, settings, stop_flag);
}

ScanRun ClamAVScanner::scan(const QStringList &paths, const ScanSettings &settings, std::stop_token stop) const
{
    std::function<bool()> check;
    // A default token can never be stopped, so the check stays empty for it. Otherwise the lambda
    // holds its own copy of the token, which keeps the stop state alive for as long as the run
    // polls it.
    if (stop.stop_possible())
        check = [stop] { return stop.stop_requested(); };
    return _make_run(paths, settings, std::move(check));
}

ScanRun ClamAVScanner::scan(
    const QStringList &paths, const ScanSettings &settings, const std::atomic<bool> &stop_flag) const
{
    // An atomic cannot be copied, so the lambda refers to the caller's flag and reads it afresh at
    // each check.
    return _make_run(paths, settings, [&stop_flag] { return stop_flag.load(); });
}

ScanEvent ClamAVScanner::scan_file(const QString &path, const ScanSettings &settings) const
{
    ScanRun run = scan(path, settings);
    while (std::optional<ScanEvent> event = run.next()) {
        // Progress events are skipped. For Scanning, Infected, Complete the answer is Infected;
        // returning then destroys the run, which ends the engine without waiting for the closing
        // event.
        if (event->status != ScanStatus::Scanning)
            return *event;
    }
    // Reached when the sequence ends with nothing but progress events, or with none; the path is
    // filled in so the caller can still tell which file it was.
    ScanEvent unknown;
    unknown.file = path;
    unknown.status = ScanStatus::Unknown;
    return unknown;
}

bool ClamAVScanner::quarantine_file(const QString &file_path)
{
    return _quarantine->quarantine_file(file_path);
}

// Deletion goes through the store as well, so it is serialised with the quarantine operations
// instead of racing them.
bool ClamAVScanner::delete_file(const QString &file_path)
{
    return _quarantine->delete_file(file_path);
}

bool ClamAVScanner::quarantine_path(const FilePath &file_path)
{
    return _quarantine->quarantine_path(file_path);
}

bool ClamAVScanner::delete_path(const FilePath &file_path)
{
    return _quarantine->delete_path(file_path);
}

bool ClamAVScanner::restore_from_quarantine(const QString &entry_name)
{
    return _quarantine->restore_from_quarantine(entry_name);
}

RestoreOutcome ClamAVScanner::restore_quarantined(const QString &entry_name)
{
    return _quarantine->restore(entry_name);
}

FilePath ClamAVScanner::restore_destination(const QString &entry_name)
{
    return _quarantine->restore_destination(entry_name);
}

// Can be const although it calls into the store: constness covers the owning pointer, not the
// store behind it.
void ClamAVScanner::wait_for_quarantine_start_up() const
{
    _quarantine->wait_until_tidy();
}

bool ClamAVScanner::delete_from_quarantine(const QString &entry_name)
{
    return _quarantine->delete_from_quarantine(entry_name);
}

}  // namespace tolvane
