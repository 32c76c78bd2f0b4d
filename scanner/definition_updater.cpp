/*
 * Brings the signature databases up to date and answers whether an update is due and how old the
 * last one is. update() opens a staging folder, lets freshclam try first if it was found, then
 * fetches from the mirrors whatever is still not done. A downloaded file is unpacked if needed,
 * verified by the engine's tools and only then installed. Each database's fate gathers in one
 * Outcomes map, from which _result() builds the answer and records the time stamp and the failed
 * files; those two settings decide what the next update asks for. The stop pointer, deadline and
 * staging folder are members shared by the helpers, so one object can run only one update at a
 * time.
 */
#include "scanner/definition_updater.h"

#include "scanner/https_download.h"
#include "scanner/signature_database.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

namespace tolvane {

namespace {

// The cast makes the product 64-bit: 3,600,000,000 does not fit in a 32-bit int.
constexpr qint64 kMicrosPerHour = qint64(3600) * 1000000;
constexpr qint64 kMicrosPerDay = 24 * kMicrosPerHour;

// Floor division, so times in the future count as negative whole days.
qint64 floor_div(qint64 a, qint64 b)
{
    qint64 q = a / b;
    // C++ division truncates toward zero. For a time 36 hours ahead, -36 h / 24 h gives q = -1
    // with a remainder, the signs differ, and the result becomes -2.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

std::optional<LocalDateTime> stored_time(const json &value)
{
    // Asking the json value for a string when it holds another type would throw, so a damaged
    // setting is treated like a missing time.
    if (!value.is_string())
        return std::nullopt;
    return parse_iso(QString::fromStdString(value.get<std::string>()));
}

}  // namespace

const QStringList &DefinitionUpdater::DATABASE_FILES()
{
    // The order matters: direct downloads, due files and the database listing all follow it.
    static const QStringList files
        = { QStringLiteral("main.cvd"), QStringLiteral("daily.cvd"), QStringLiteral("bytecode.cvd") };
    return files;
}

// Members are initialised in the order the class declares them, so MIRRORS is copied from the
// options before _options takes them over by move. For the same reason database_dir uses the
// parameter platform: _platform is not yet set at that point.
DefinitionUpdater::DefinitionUpdater(Config &config_store, const Platform &platform, DefinitionUpdaterOptions options)
    : config(config_store)
    , MIRRORS(options.mirrors)
    , database_dir(platform.join(config_store.config_dir, QStringLiteral("clamav_db")))
    , _platform(platform)
    , _options(std::move(options))
{
    QDir().mkpath(database_dir);
    // Only signature files belong here: the scanner hands the folder to the engine
    // as soon as it holds any, and older versions kept freshclam's files here too.
    for (const QString &name : stray_database_files(database_dir))
        QFile::remove(_platform.join(database_dir, name));
    // This must stay in the body: the search reads _platform, which is declared after
    // _freshclam_path and would not exist yet in the initialiser list.
    _freshclam_path = _find_freshclam();
}

std::optional<QString> DefinitionUpdater::_find_freshclam() const
{
    return _find_tool(QStringLiteral("freshclam"));
}

bool DefinitionUpdater::needs_update() const
{
    const json pending = config.stored(settings::definition_files_pending);
    if (pending.is_array() && !pending.empty())
        return true;
    return needs_interval_update();
}

// Answers true whenever the stored values cannot settle the question: no time stamp, an unreadable
// one, or an interval that is not a number. It answers false only if the interval has not passed
// and at least one database file lies in our folder or the system's.
bool DefinitionUpdater::needs_interval_update() const
{
    const json last = config.stored(settings::last_definition_update);
    if (last.is_null())
        return true;
    const std::optional<LocalDateTime> when = stored_time(last);
    const json interval = config.stored(settings::update_interval_hours);
    if (!when || !interval.is_number())
        return true;
    const qint64 elapsed = Clock::now().to_usecs() - when->to_usecs();
    // Comparing in long double lets the interval be a fraction and keeps a huge one from
    // overflowing. An interval of 0.5 becomes 1,800,000,000 microseconds; exactly that much
    // elapsed time is not yet over the limit.
    if (static_cast<long double>(elapsed) > interval.get<long double>() * kMicrosPerHour)
        return true;
    // freshclam's incremental updates turn a .cvd into a .cld of the same database.
    // An update that found the system's copy current installs nothing here: that copy
    // counts, or every hourly check would fetch the whole set again.
    const QStringList dirs = QStringList { database_dir } + system_database_dirs();
    for (const QString &name : DATABASE_FILES())
        for (const QString &dir : dirs)
            if (QFileInfo::exists(QDir(dir).filePath(name))
                || QFileInfo::exists(QDir(dir).filePath(database_base_name(name) + QStringLiteral(".cld"))))
                return false;
    return true;
}

bool DefinitionUpdater::is_valid_private_mirror(const QString &url)
{
    if (url.isEmpty())
        return true;
    // Checked on the raw text, before the URL parser has a chance to interpret it.
    for (const QChar c : url)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    const QUrl parsed(url, QUrl::StrictMode);
    // The download appends "/" and the file name to this URL, so a query or fragment would swallow
    // the name instead of leaving it in the path.
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty()
        && parsed.userInfo().isEmpty() && !parsed.hasQuery() && !parsed.hasFragment();
}

QString DefinitionUpdater::private_mirror() const
{
    // The stored value is checked again at each use. One that fails counts as no private mirror,
    // and the built-in mirrors are used alone.
    QString url = config.get(settings::private_mirror).trimmed();
    if (url.isEmpty() || !is_valid_private_mirror(url))
        return {};
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QStringList DefinitionUpdater::download_mirrors() const
{
    QStringList mirrors;
    if (const QString own = private_mirror(); !own.isEmpty())
        mirrors << own;
    for (QString mirror : MIRRORS) {
        while (mirror.endsWith(QLatin1Char('/')))
            mirror.chop(1);
        // Compared after the trailing slashes are gone, so a private mirror that equals a built-in
        // one is tried once, in first place.
        if (!mirrors.contains(mirror))
            mirrors << mirror;
    }
    return mirrors;
}

qint64 DefinitionUpdater::_max_bytes() const
{
    // Only a negative option selects the default; 0 is passed on as a limit of 0.
    return _options.max_database_bytes >= 0 ? _options.max_database_bytes : MAX_DATABASE_BYTES;
}

// The search order depends on the platform: on Windows the portable folder comes before the
// installed programs, elsewhere PATH comes before the portable folder.
std::optional<QString> DefinitionUpdater::_find_tool(const QString &name) const
{
    const QString portable = _platform.join(_platform.base_dir, QStringLiteral("clamav_portable"));
    if (_platform.is_windows()) {
        const QString exe = name + QStringLiteral(".exe");
        if (const QString p = _platform.join(portable, exe); _platform.exists(p))
            return p;
        for (const char *var : { "PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA" }) {
            // An unset variable leaves the relative path ClamAV\<tool>.exe.
            const QString base = _platform.env(QString::fromLatin1(var));
            const QString candidate = _platform.join(_platform.join(base, QStringLiteral("ClamAV")), exe);
            if (_platform.exists(candidate))
                return candidate;
        }
        return std::nullopt;
    }
    const QStringList search_path = _platform.env(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // With an empty list, findExecutable() would search the PATH of the running process instead of
    // the one _platform supplies.
    if (!search_path.isEmpty()) {
        const QString found = QStandardPaths::findExecutable(name, search_path);
        if (!found.isEmpty())
            return found;
    }
    if (const QString p = _platform.join(portable, name); _platform.exists(p))
        return p;
    return std::nullopt;
}

// Built anew for each verification, because the timeout depends on how much of the update's time
// is left. clamscan is looked up only when there is no sigtool.
EngineVerifier DefinitionUpdater::_verifier() const
{
    EngineVerifier v;
    v.sigtool = !_options.sigtool_path.isEmpty() ? _options.sigtool_path
                                                 : _find_tool(QStringLiteral("sigtool")).value_or(QString());
    if (v.sigtool.isEmpty())
        v.clamscan = !_options.clamscan_path.isEmpty() ? _options.clamscan_path
                                                       : _find_tool(QStringLiteral("clamscan")).value_or(QString());
    v.cancelled = [this] { return _stopping(); };
    // A deadline of Forever reports -1 here and leaves the verifier's own timeout alone. Otherwise
    // the shorter of the two applies, and at least 1 ms, so an expired deadline does not yield a
    // zero timeout.
    if (_deadline.remainingTimeNSecs() >= 0)
        v.timeout = std::min(v.timeout, std::chrono::milliseconds(std::max<qint64>(_deadline.remainingTime(), 1)));
    return v;
}

UpdateResult DefinitionUpdater::update(const std::atomic<bool> *stop)
{
    _stop = stop;
    // Runs on every way out, including the early returns and an exception from _result(). Without
    // it, a later _download_file() outside an update could read the caller's stop flag after it is
    // gone, or work against an expired deadline.
    struct Forget {
        const std::atomic<bool> *&stop;
        QDeadlineTimer &deadline;
        ~Forget()
        {
            stop = nullptr;
            deadline = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    } forget { _stop, _deadline };
    UpdateResult cancelled;
    cancelled.state = UpdateState::Cancelled;
    if (_stopping())
        return cancelled;
    _deadline = QDeadlineTimer(
        _options.update_deadline.count() >= 0 ? _options.update_deadline : std::chrono::milliseconds(UPDATE_DEADLINE));
    UpdateResult not_started;
    // On failure the reason is written straight into the result that is returned; no database has
    // been touched and no time is recorded.
    _staging = StagingDir::create(&not_started.not_started);
    if (!_staging)
        return not_started;
    // The folder goes with everything in it however the update ends.
    struct Release {
        std::unique_ptr<StagingDir> &dir;
        ~Release() { dir.reset(); }
    } release { _staging };

    const QStringList due = files_due();
    Outcomes outcomes;
    // Keyed by base name, so main.cvd and main.cld count as the same database.
    for (const QString &name : due)
        outcomes.insert(database_base_name(name), FileOutcome { FileOutcome::Pending, name, -1, {} });
    auto all_done = [&] {
        return std::all_of(outcomes.cbegin(), outcomes.cend(),
            [](const FileOutcome &o) { return o.kind == FileOutcome::Updated || o.kind == FileOutcome::Current; });
    };
    UpdateReason freshclam_reason;
    // The path was looked up at construction, and the program may have been removed since.
    if (_freshclam_path && _platform.exists(*_freshclam_path))
        freshclam_reason = _update_with_freshclam(outcomes);
    if (_stopping())
        return cancelled;
    // Only databases not yet Updated or Current are fetched, so a full success by freshclam skips
    // this step.
    if (!all_done() && !_deadline.hasExpired())
        _update_direct_download(outcomes);
    // Returning before _result() leaves the time stamp and the pending list as they were, even if
    // some files were already installed in this run.
    if (_stopping())
        return cancelled;
    return _result(outcomes, due, freshclam_reason);
}

UpdateReason DefinitionUpdater::_deadline_reason() const
{
    UpdateReason late = UpdateReason::of(UpdateReason::Deadline);
    late.duration
        = _options.update_deadline.count() >= 0 ? _options.update_deadline : std::chrono::milliseconds(UPDATE_DEADLINE);
    return late;
}

UpdateResult DefinitionUpdater::_result(
    const Outcomes &outcomes, const QStringList &due, const UpdateReason &freshclam_reason)
{
    UpdateResult result;
    result.freshclam = freshclam_reason;
    QStringList failed;
    int good = 0;
    int installed = 0;
    bool offline = true;
    for (const QString &name : due) {
        const FileOutcome &o = outcomes.value(database_base_name(name));
        UpdateFileResult file { o.name, UpdateFileResult::Failed, o.version, {} };
        switch (o.kind) {
        case FileOutcome::Updated:
            ++good;
            ++installed;
            file.outcome = UpdateFileResult::Updated;
            break;
        case FileOutcome::Current:
            ++good;
            file.outcome = UpdateFileResult::Current;
            break;
        default:
            failed << name;
            file.version = -1;
            file.reasons = o.reasons;
            // A due file with no reason was never brought to a verdict before time ran out, so the
            // deadline is given as its reason.
            if (file.reasons.isEmpty())
                file.reasons << _deadline_reason();
            // Stays true only if every failed file was tried and no attempt resolved its host: 3
            // unreachable of 3 keeps it, 2 of 3 or no attempts at all clears it.
            offline = offline && o.attempts > 0 && o.unreachable == o.attempts;
        }
        result.files << file;
    }
    // With nothing good the time stamp is left alone, so the update does not pass for done.
    if (good == 0) {
        result.offline = offline && !failed.isEmpty();
        return result;
    }
    // One good file is enough to move the time stamp. If main and daily succeed and bytecode
    // fails, the stamp becomes now, the pending list becomes bytecode.cvd alone, and the state is
    // Partial. The pending entry is what makes needs_update() true again before the interval has
    // passed.
    if (const WriteStatus st = _record_update(failed); !st)
        throw DefinitionUpdateError(st.error.toStdString());
    // Nothing newer anywhere is no update: it is told apart, and nothing needs reloading.
    if (failed.isEmpty())
        result.state = installed == 0 ? UpdateState::Current : UpdateState::Updated;
    else
        result.state = UpdateState::Partial;
    return result;
}

QStringList DefinitionUpdater::system_database_dirs() const
{
    // A list that is set but empty means no system folders at all; only an unset one leads to the
    // default search.
    if (_options.system_database_dirs)
        return *_options.system_database_dirs;
    return default_engine_database_dirs(_platform, _find_tool(QStringLiteral("clamscan")).value_or(QString()));
}

qint64 DefinitionUpdater::newest_version(const QString &base) const
{
    qint64 version = installed_version(database_dir, base);
    for (const QString &dir : system_database_dirs())
        version = std::max(version, installed_version(dir, base));
    return version;
}

// Once the interval has passed, everything is due and the pending list is ignored. Before that, a
// pending list of bytecode.cvd yields just that file. Names that are not in DATABASE_FILES() are
// dropped, and if none remain the full set is returned, so the result is never empty.
QStringList DefinitionUpdater::files_due() const
{
    const json pending = config.stored(settings::definition_files_pending);
    if (!needs_interval_update() && pending.is_array()) {
        QStringList due;
        for (const QString &name : DATABASE_FILES())
            if (std::find(pending.begin(), pending.end(), json(name.toStdString())) != pending.end())
                due << name;
        if (!due.isEmpty())
            return due;
    }
    return DATABASE_FILES();
}

QString DefinitionUpdater::_native(const QString &path) const
{
    if (!_platform.is_windows())
        return path;
    QString p = path;
    return p.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString DefinitionUpdater::database_mirror_host() const
{
    if (!_options.database_mirror.isEmpty())
        return _options.database_mirror;
    // A private mirror plays no part here.
    return MIRRORS.isEmpty() ? QString() : QUrl(MIRRORS.first()).host();
}

void DefinitionUpdater::_take(const QString &staged, const QString &name, FileOutcome &outcome)
{
    // Read while the file is still in staging; the version is used only once verification has
    // passed.
    const std::optional<CvdHeader> header = read_cvd_header(staged);
    QStringList dirs { database_dir };
    dirs << system_database_dirs();
    UpdateReason why = verify_database(staged, name, dirs, _verifier());
    // Verification can take a while, so a stop that arrived meanwhile is honoured here, before
    // anything is installed.
    if (why.ok() && _stopping())
        why = UpdateReason::of(UpdateReason::Cancelled);
    if (!why.ok()) {
        outcome.kind = FileOutcome::Failed;
        outcome.name = name;
        outcome.reasons << why;
        return;
    }
    outcome.version = header ? header->version : -1;
    // The same version already in use (ours or the system's) is left as it is:
    // scans take the newest copy wherever it lies.
    outcome.name = name;
    // If the staged file is version 100, ours is 99 and the system's is 100, the outcome is
    // Current and our older copy stays. Without a readable header there is no version to compare,
    // and the file goes on to installation.
    if (header && header->version == newest_version(database_base_name(name))) {
        outcome.kind = FileOutcome::Current;
        return;
    }
    why = install_database(staged, database_dir, name, [this] { return _stopping(); });
    if (why.ok()) {
        outcome.kind = FileOutcome::Updated;
    } else {
        outcome.kind = FileOutcome::Failed;
        outcome.reasons << why;
    }
}

void DefinitionUpdater::_update_direct_download(Outcomes &outcomes)
{
    const QStringList mirrors = download_mirrors();
    for (const QString &name : DATABASE_FILES()) {
        const QString base = database_base_name(name);
        if (!outcomes.contains(base))
            continue;
        FileOutcome &outcome = outcomes[base];
        // A file that failed in freshclam's step is not skipped: it gets a new chance here, and
        // its earlier reasons are kept.
        if (outcome.kind == FileOutcome::Updated || outcome.kind == FileOutcome::Current)
            continue;
        const QString destination = _platform.join(database_dir, name);
        // The next mirror is tried only after a failure, whether in the transfer, the verification
        // or the installation.
        for (const QString &mirror : mirrors) {
            if (_stopping() || _deadline.hasExpired())
                return;
            // Each attempt fills a fresh outcome, so a failed one leaves no version or name behind
            // in the real entry.
            FileOutcome attempt;
            const UpdateReason error = _download_file(mirror + QLatin1Char('/') + name, destination, &attempt);
            if (_stopping())
                return;
            if (error.ok()) {
                // The whole entry is replaced on the next line, so the reasons of earlier failures
                // must be carried over first.
                attempt.reasons = outcome.reasons;
                outcome = attempt;
                break;
            }
            outcome.kind = FileOutcome::Failed;
            outcome.name = name;
            outcome.reasons << error;
            ++outcome.attempts;
            if (_last_host_not_found)
                ++outcome.unreachable;
        }
    }
}

// Fetches to a ".download" file, unpacks or renames it to its real name, then verifies and
// installs it. An outcome passed in should hold no reasons yet, since the first one in its list is
// returned as the error.
UpdateReason DefinitionUpdater::_download_file(const QString &url, const QString &destination, FileOutcome *outcome)
{
    // A call outside update() (tests) gets a folder of its own.
    std::unique_ptr<StagingDir> own;
    StagingDir *staging = _staging.get();
    if (!staging) {
        UpdateReason why;
        own = StagingDir::create(&why);
        if (!own)
            return why;
        staging = own.get();
    }
    const QFileInfo dest(destination);
    const QString name = dest.fileName();
    const QString raw_path = staging->file(name + QStringLiteral(".download"));
    const QString unpacked_path = staging->file(name);
    // Declared after the staging pointer and so destroyed before it, while the folder still
    // exists. Removing both names lets the next mirror start from nothing.
    struct Cleanup {
        QString a, b;
        ~Cleanup()
        {
            QFile::remove(a);
            QFile::remove(b);
        }
    } cleanup { raw_path, unpacked_path };

    const auto cancelled = [this] { return _stopping(); };
    // Reset before anything can return early; otherwise a local write failure would be counted
    // with the previous mirror's unresolved host.
    _last_host_not_found = false;
    HttpsResponse response;
    {
        // The surrounding block closes this file before it is read back or renamed; Windows
        // refuses to rename a file that is still open.
        QFile raw(raw_path);
        if (!raw.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return write_failure(raw_path, raw.errorString());
        HttpsGetOptions options;
        options.user_agent = USER_AGENT;
        options.inactivity_timeout = _options.download_inactivity_timeout;
        options.extra_ca_certificates = _options.extra_ca_certificates;
        options.cancelled = cancelled;
        // The same limit is applied again while unpacking, because a small compressed body can
        // expand far beyond its size.
        options.max_bytes = _max_bytes();
        options.environment = _platform.environment;
        options.min_bytes_per_second = _options.min_download_bytes_per_second;
        options.rate_window = _options.download_rate_window;
        options.deadline = _deadline;
        options.deadline_reason = _deadline_reason();
        response = https_get(QUrl(url), options, raw);
        // Buffered data may reach the disk only now, so a full disk can show up here after a
        // successful transfer.
        if (response.ok && !raw.flush())
            return write_failure(raw_path, raw.errorString());
    }
    _last_host_not_found = response.host_not_found;
    // Failing to write our own file is reported as a local write failure, not as the mirror's
    // fault.
    if (!response.ok)
        return response.sink_failed ? write_failure(raw_path, response.error.detail) : response.error;

    bool unpacked_ok = false;
    // Either sign is only a hint: if the body turns out not to be gzip, the NotGzip outcome falls
    // through and the file is taken as it came.
    if (response.content_type == "application/gzip" || url.endsWith(QStringLiteral(".gz"))) {
        QFile in(raw_path);
        QFile out(unpacked_path);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return in.isOpen() ? write_failure(unpacked_path, out.errorString())
                               : UpdateReason::described(in.errorString());
        const GunzipResult unpacked = gunzip_stream(in, out, _max_bytes(), cancelled);
        if (unpacked.outcome == GunzipOutcome::Ok)
            unpacked_ok = true;
        else if (unpacked.outcome == GunzipOutcome::Failed && !_stopping())
            return write_failure(unpacked_path, unpacked.error.detail);
        else if (unpacked.outcome != GunzipOutcome::NotGzip)
            return unpacked.error;
    }
    // The engine's tools go by the file name, so the staged file gets the real one.
    if (!unpacked_ok) {
        // The unpacking attempt may have left a file under this name, and QFile::rename() does not
        // overwrite an existing one.
        QFile::remove(unpacked_path);
        if (!QFile::rename(raw_path, unpacked_path))
            return UpdateReason::of(UpdateReason::CannotRename, raw_path);
    }
    // Only the updater's own folder goes through _take(), which can leave a version already in use
    // as it is. For another destination the file is verified against that folder and installed
    // there.
    if (dest.absolutePath() == QFileInfo(database_dir).absoluteFilePath()) {
        FileOutcome own_outcome;
        FileOutcome &taken = outcome ? *outcome : own_outcome;
        _take(unpacked_path, name, taken);
        return taken.kind == FileOutcome::Failed ? taken.reasons.value(0) : UpdateReason();
    }
    if (const UpdateReason why = verify_database(unpacked_path, name, dest.absolutePath(), _verifier()); !why.ok())
        return why;
    return install_database(unpacked_path, dest.absolutePath(), name, cancelled);
}

WriteStatus DefinitionUpdater::_record_update(const QStringList &failed_files)
{
    // The time stamp is written first; if that fails, the pending list is not touched. An empty
    // list of failures clears what an earlier update left pending.
    if (const WriteStatus st = config.set(settings::last_definition_update, format_iso(Clock::now())); !st)
        return st;
    return config.set(settings::definition_files_pending, failed_files);
}

void DefinitionUpdater::cancel()
{
    // The flag is not tied to one update: it stays set after the running one ends, so a later
    // update() returns Cancelled at once.
    _cancelled = true;
}

DatabaseInfo DefinitionUpdater::get_database_info() const
{
    DatabaseInfo info;
    info.last_update = config.stored(settings::last_definition_update);
    for (const QString &cvd : DATABASE_FILES()) {
        QFileInfo fi(QDir(database_dir).filePath(cvd));
        // The .cvd is preferred, and the .cld of the same database is listed only when there is
        // none, so a database appears at most once. Only our own folder is read, not the system's.
        if (!fi.exists())
            fi = QFileInfo(QDir(database_dir).filePath(database_base_name(cvd) + QStringLiteral(".cld")));
        if (!fi.exists())
            continue;
        const QDateTime mtime = fi.lastModified();
        info.files.append({ fi.fileName(), fi.size(), format_iso(LocalDateTime::from_qdatetime(mtime)) });
        info.total_size += fi.size();
    }
    return info;
}

int DefinitionUpdater::get_database_age_days() const
{
    const json last = config.stored(settings::last_definition_update);
    const std::optional<LocalDateTime> when = stored_time(last);
    // -1 stands for no readable time stamp.
    if (!when)
        return -1;
    // Whole days are counted, rounded down: 47 hours gives 1.
    return static_cast<int>(floor_div(Clock::now().to_usecs() - when->to_usecs(), kMicrosPerDay));
}

}  // namespace tolvane
