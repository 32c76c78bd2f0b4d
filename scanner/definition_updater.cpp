#include "scanner/definition_updater.h"

#include "i18n/i18n.h"
#include "scanner/https_download.h"
#include "scanner/signature_database.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace tolvane {

namespace {

constexpr qint64 kMicrosPerHour = qint64(3600) * 1000000;
constexpr qint64 kMicrosPerDay = 24 * kMicrosPerHour;

// Floor division, so times in the future count as negative whole days.
qint64 floor_div(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

std::optional<LocalDateTime> stored_time(const json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return parse_iso(QString::fromStdString(value.get<std::string>()));
}

void end_child(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace

const QStringList &DefinitionUpdater::DATABASE_FILES()
{
    static const QStringList files
        = { QStringLiteral("main.cvd"), QStringLiteral("daily.cvd"), QStringLiteral("bytecode.cvd") };
    return files;
}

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
    _freshclam_path = _find_freshclam();
}

std::optional<QString> DefinitionUpdater::_find_freshclam() const
{
    return _find_tool(QStringLiteral("freshclam"));
}

bool DefinitionUpdater::needs_update() const
{
    const json last = config.get("last_definition_update");
    if (last.is_null())
        return true;
    const std::optional<LocalDateTime> when = stored_time(last);
    const json interval = config.get("update_interval_hours", 24);
    if (!when || !interval.is_number())
        return true;
    const qint64 elapsed = Clock::now().to_usecs() - when->to_usecs();
    if (static_cast<long double>(elapsed) > interval.get<long double>() * kMicrosPerHour)
        return true;
    // freshclam's incremental updates turn a .cvd into a .cld of the same database.
    for (const QString &name : DATABASE_FILES())
        if (QFileInfo::exists(QDir(database_dir).filePath(name))
            || QFileInfo::exists(QDir(database_dir).filePath(database_base_name(name) + QStringLiteral(".cld"))))
            return false;
    return true;
}

bool DefinitionUpdater::is_valid_private_mirror(const QString &url)
{
    if (url.isEmpty())
        return true;
    for (const QChar c : url)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty()
        && parsed.userInfo().isEmpty() && !parsed.hasQuery() && !parsed.hasFragment();
}

QString DefinitionUpdater::private_mirror() const
{
    QString url = config.get_string("private_mirror").trimmed();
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
        if (!mirrors.contains(mirror))
            mirrors << mirror;
    }
    return mirrors;
}

qint64 DefinitionUpdater::_max_bytes() const
{
    return _options.max_database_bytes >= 0 ? _options.max_database_bytes : MAX_DATABASE_BYTES;
}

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
    if (!search_path.isEmpty()) {
        const QString found = QStandardPaths::findExecutable(name, search_path);
        if (!found.isEmpty())
            return found;
    }
    if (const QString p = _platform.join(portable, name); _platform.exists(p))
        return p;
    return std::nullopt;
}

EngineVerifier DefinitionUpdater::_verifier() const
{
    EngineVerifier v;
    v.sigtool = !_options.sigtool_path.isEmpty() ? _options.sigtool_path
                                                 : _find_tool(QStringLiteral("sigtool")).value_or(QString());
    if (v.sigtool.isEmpty())
        v.clamscan = !_options.clamscan_path.isEmpty() ? _options.clamscan_path
                                                       : _find_tool(QStringLiteral("clamscan")).value_or(QString());
    v.cancelled = [this] { return _cancelled.load(); };
    return v;
}

std::pair<bool, QString> DefinitionUpdater::update()
{
    if (_cancelled)
        return { false, t(QStringLiteral("updates_result_cancelled")) };
    QString why;
    _staging = StagingDir::create(&why);
    if (!_staging)
        return { false, t(QStringLiteral("updates_result_failed"), { { QStringLiteral("errors"), why } }) };
    // The folder goes with everything in it however the update ends.
    struct Release {
        std::unique_ptr<StagingDir> &dir;
        ~Release() { dir.reset(); }
    } release { _staging };

    QStringList errors;
    if (_freshclam_path && _platform.exists(*_freshclam_path)) {
        auto result = _update_with_freshclam(errors);
        if (result.first)
            return result;
        if (_cancelled)
            return { false, t(QStringLiteral("updates_result_cancelled")) };
    }
    return _update_direct_download(errors);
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
    return MIRRORS.isEmpty() ? QString() : QUrl(MIRRORS.first()).host();
}

QByteArray DefinitionUpdater::freshclam_config(const QString &staging) const
{
    QByteArray conf;
    conf += "DatabaseDirectory " + _native(staging).toUtf8() + '\n';
    conf += "DatabaseMirror " + database_mirror_host().toUtf8() + '\n';
    conf += "MaxAttempts 3\n";
    conf += "ScriptedUpdates no\n";
    const QString own = private_mirror();
    if (!own.isEmpty())
        conf += "PrivateMirror " + own.toUtf8() + '\n';
    // freshclam takes the proxy from its configuration; no_proxy is applied here for
    // the host it will ask first.
    QUrl first = own.isEmpty() ? QUrl(QStringLiteral("https://") + database_mirror_host()) : QUrl(own);
    if (const std::optional<ProxySetting> proxy = proxy_for(first, _platform.environment)) {
        auto safe = [](const QString &v) { return !v.contains(QLatin1Char('\n')) && !v.contains(QLatin1Char('\r')); };
        if (safe(proxy->host) && safe(proxy->user) && safe(proxy->password)) {
            conf += "HTTPProxyServer " + proxy->host.toUtf8() + '\n';
            conf += "HTTPProxyPort " + QByteArray::number(proxy->port) + '\n';
            if (!proxy->user.isEmpty()) {
                conf += "HTTPProxyUsername " + proxy->user.toUtf8() + '\n';
                conf += "HTTPProxyPassword " + proxy->password.toUtf8() + '\n';
            }
        }
    }
    return conf;
}

QStringList DefinitionUpdater::freshclam_arguments(const QString &staging) const
{
    return { QStringLiteral("--config-file"), _native(_platform.join(staging, QStringLiteral("freshclam.conf"))),
        QStringLiteral("--datadir"), _native(staging), QStringLiteral("--quiet") };
}

namespace {

// What identifies the content of a staged database: size, time and header.
QByteArray fingerprint(const QString &path)
{
    const QFileInfo fi(path);
    if (!fi.exists())
        return {};
    QFile f(path);
    QByteArray head;
    if (f.open(QIODevice::ReadOnly))
        head = f.read(CvdHeader::SIZE);
    return QByteArray::number(fi.size()) + ':' + QByteArray::number(fi.lastModified().toMSecsSinceEpoch()) + ':' + head;
}

QStringList container_names()
{
    QStringList names;
    for (const QString &file : DefinitionUpdater::DATABASE_FILES()) {
        const QString base = database_base_name(file);
        names << base + QStringLiteral(".cvd") << base + QStringLiteral(".cld");
    }
    return names;
}

}  // namespace

QString DefinitionUpdater::_install_changed(
    const QString &staging, const QHash<QString, QByteArray> &before, QStringList &errors)
{
    const EngineVerifier engine = _verifier();
    const qsizetype errors_before = errors.size();
    for (const QString &name : container_names()) {
        const QString staged = _platform.join(staging, name);
        const QByteArray now = fingerprint(staged);
        if (now.isEmpty() || now == before.value(name))
            continue;
        if (_cancelled)
            return t(QStringLiteral("updates_reason_cancelled"));
        QString why = verify_database(staged, name, database_dir, engine);
        if (why.isEmpty())
            why = install_database(staged, database_dir, name, engine.cancelled);
        if (!why.isEmpty())
            errors << name + QStringLiteral(": ") + why;
    }
    return errors.size() > errors_before ? errors.last() : QString();
}

std::pair<bool, QString> DefinitionUpdater::_update_with_freshclam(QStringList &errors)
{
    const QString staging = _staging->path();
    // freshclam brings only what changed against the databases it finds.
    QHash<QString, QByteArray> before;
    for (const QString &name : container_names()) {
        const QString installed = _platform.join(database_dir, name);
        if (!QFileInfo::exists(installed))
            continue;
        const QString staged = _platform.join(staging, name);
        if (const QString why = copy_file(installed, staged, [this] { return _cancelled.load(); }); !why.isEmpty())
            return { false, why };
        before.insert(name, fingerprint(staged));
    }
    // freshclam's own state (its mirror cool-down above all) outlives the staging folder,
    // kept beside the database folder rather than in it.
    const QString state_dir = _platform.join(config.config_dir, QStringLiteral("freshclam"));
    const QString state = _platform.join(state_dir, QStringLiteral("freshclam.dat"));
    const QString staged_state = _platform.join(staging, QStringLiteral("freshclam.dat"));
    if (QFileInfo::exists(state))
        QFile::copy(state, staged_state);
    struct KeepState {
        QString from, to, dir;
        ~KeepState()
        {
            QFile staged(from);
            if (staged.open(QIODevice::ReadOnly) && QDir().mkpath(dir))
                write_file_atomically(to, staged.read(1 << 20));
        }
    } keep_state { staged_state, state, state_dir };

    const QString conf_path = _platform.join(staging, QStringLiteral("freshclam.conf"));
    if (const WriteStatus st = write_file_atomically(conf_path, freshclam_config(staging)); !st)
        return { false, st.error };
    // It may hold a proxy password.
    QFile::setPermissions(conf_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QProcess process;
    process.setProgram(*_freshclam_path);
    process.setArguments(freshclam_arguments(staging));
    process.start();
    if (!process.waitForStarted(30000))
        return { false, process.errorString() };

    const QDeadlineTimer deadline(_options.freshclam_timeout);
    // Short waits, so a quit can end the child without waiting for the limit.
    while (!process.waitForFinished(100)) {
        if (process.state() == QProcess::NotRunning)
            break;
        process.readAllStandardOutput();
        process.readAllStandardError();
        if (_cancelled || deadline.hasExpired()) {
            end_child(process);
            return { false,
                _cancelled ? QStringLiteral("freshclam cancelled")
                           : QStringLiteral("freshclam did not finish in time") };
        }
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return { false, QStringLiteral("freshclam crashed") };
    if (process.exitCode() != 0)
        return { false, QStringLiteral("freshclam exited with code %1").arg(process.exitCode()) };
    if (const QString why = _install_changed(staging, before, errors); !why.isEmpty())
        return { false, why };
    if (const WriteStatus st = _record_update(); !st)
        return { false, st.error };
    return { true, t(QStringLiteral("updates_result_freshclam")) };
}

std::pair<bool, QString> DefinitionUpdater::_update_direct_download(QStringList &errors)
{
    int stored = 0;
    const QStringList mirrors = download_mirrors();
    for (const QString &name : DATABASE_FILES()) {
        const QString destination = _platform.join(database_dir, name);
        for (const QString &mirror : mirrors) {
            if (_cancelled)
                return { false, t(QStringLiteral("updates_result_cancelled")) };
            const QString error = _download_file(mirror + QLatin1Char('/') + name, destination);
            if (error.isEmpty()) {
                ++stored;
                break;
            }
            if (_cancelled)
                return { false, t(QStringLiteral("updates_result_cancelled")) };
            errors << name + QStringLiteral(": ") + error;
        }
    }

    if (stored == 0)
        return { false,
            t(QStringLiteral("updates_result_failed"),
                { { QStringLiteral("errors"), QStringList(errors.mid(0, 3)).join(QStringLiteral("; ")) } }) };
    if (const WriteStatus st = _record_update(); !st)
        throw DefinitionUpdateError(st.error.toStdString());
    const int total = static_cast<int>(DATABASE_FILES().size());
    if (stored == total)
        return { true, t(QStringLiteral("updates_result_all"), { { QStringLiteral("count"), stored } }) };
    return { true,
        t(QStringLiteral("updates_result_partial"),
            { { QStringLiteral("stored"), stored }, { QStringLiteral("total"), total } }) };
}

QString DefinitionUpdater::_download_file(const QString &url, const QString &destination)
{
    // A call outside update() (tests) gets a folder of its own.
    std::unique_ptr<StagingDir> own;
    StagingDir *staging = _staging.get();
    if (!staging) {
        QString why;
        own = StagingDir::create(&why);
        if (!own)
            return why;
        staging = own.get();
    }
    const QFileInfo dest(destination);
    const QString name = dest.fileName();
    const QString raw_path = staging->file(name + QStringLiteral(".download"));
    const QString unpacked_path = staging->file(name);
    struct Cleanup {
        QString a, b;
        ~Cleanup()
        {
            QFile::remove(a);
            QFile::remove(b);
        }
    } cleanup { raw_path, unpacked_path };

    const auto cancelled = [this] { return _cancelled.load(); };
    HttpsResponse response;
    {
        QFile raw(raw_path);
        if (!raw.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return raw.errorString();
        HttpsGetOptions options;
        options.user_agent = USER_AGENT;
        options.inactivity_timeout = _options.download_inactivity_timeout;
        options.extra_ca_certificates = _options.extra_ca_certificates;
        options.cancelled = cancelled;
        options.max_bytes = _max_bytes();
        options.environment = _platform.environment;
        response = https_get(QUrl(url), options, raw);
        if (response.ok && !raw.flush())
            return raw.errorString();
    }
    if (!response.ok)
        return response.error;

    bool unpacked_ok = false;
    if (response.content_type == "application/gzip" || url.endsWith(QStringLiteral(".gz"))) {
        QFile in(raw_path);
        QFile out(unpacked_path);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return in.isOpen() ? out.errorString() : in.errorString();
        const GunzipResult unpacked = gunzip_stream(in, out, _max_bytes(), cancelled);
        if (unpacked.outcome == GunzipOutcome::Ok)
            unpacked_ok = true;
        else if (unpacked.outcome != GunzipOutcome::NotGzip)
            return unpacked.error;
    }
    // The engine's tools go by the file name, so the staged file gets the real one.
    if (!unpacked_ok) {
        QFile::remove(unpacked_path);
        if (!QFile::rename(raw_path, unpacked_path))
            return QStringLiteral("%1: cannot rename").arg(raw_path);
    }
    if (const QString why = verify_database(unpacked_path, name, dest.absolutePath(), _verifier()); !why.isEmpty())
        return why;
    return install_database(unpacked_path, dest.absolutePath(), name, cancelled);
}

WriteStatus DefinitionUpdater::_record_update()
{
    return config.set("last_definition_update", format_iso(Clock::now()).toStdString());
}

void DefinitionUpdater::cancel()
{
    _cancelled = true;
}

DatabaseInfo DefinitionUpdater::get_database_info() const
{
    DatabaseInfo info;
    info.last_update = config.get("last_definition_update");
    for (const QString &cvd : DATABASE_FILES()) {
        QFileInfo fi(QDir(database_dir).filePath(cvd));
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
    const json last = config.get("last_definition_update");
    const std::optional<LocalDateTime> when = stored_time(last);
    if (!when)
        return -1;
    return static_cast<int>(floor_div(Clock::now().to_usecs() - when->to_usecs(), kMicrosPerDay));
}

}  // namespace tolvane
