#include "scanner/definition_updater.h"

#include "scanner/https_download.h"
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
    _freshclam_path = _find_freshclam();
}

std::optional<QString> DefinitionUpdater::_find_freshclam() const
{
    const QString portable = _platform.join(_platform.base_dir, QStringLiteral("clamav_portable"));
    if (_platform.is_windows()) {
        const QString exe = QStringLiteral("freshclam.exe");
        if (const QString p = _platform.join(portable, exe); _platform.exists(p))
            return p;
        for (const char *var : { "PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA" }) {
            // An unset variable leaves the relative path ClamAV\freshclam.exe.
            const QString base = _platform.env(QString::fromLatin1(var));
            const QString candidate = _platform.join(_platform.join(base, QStringLiteral("ClamAV")), exe);
            if (_platform.exists(candidate))
                return candidate;
        }
        return std::nullopt;
    }
    const QStringList search_path = _platform.env(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!search_path.isEmpty()) {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("freshclam"), search_path);
        if (!found.isEmpty())
            return found;
    }
    if (const QString p = _platform.join(portable, QStringLiteral("freshclam")); _platform.exists(p))
        return p;
    return std::nullopt;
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
    for (const QString &name : DATABASE_FILES())
        if (QFileInfo::exists(QDir(database_dir).filePath(name)))
            return false;
    return true;
}

std::pair<bool, QString> DefinitionUpdater::update()
{
    if (_cancelled)
        return { false, QStringLiteral("Update cancelled") };
    if (_freshclam_path && _platform.exists(*_freshclam_path)) {
        auto result = _update_with_freshclam();
        if (result.first)
            return result;
        if (_cancelled)
            return { false, QStringLiteral("Update cancelled") };
    }
    return _update_direct_download();
}

QString DefinitionUpdater::_native(const QString &path) const
{
    if (!_platform.is_windows())
        return path;
    QString p = path;
    return p.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString DefinitionUpdater::freshclam_conf_path() const
{
    return _platform.join(database_dir, QStringLiteral("freshclam.conf"));
}

QString DefinitionUpdater::database_mirror_host() const
{
    if (!_options.database_mirror.isEmpty())
        return _options.database_mirror;
    return MIRRORS.isEmpty() ? QString() : QUrl(MIRRORS.first()).host();
}

QStringList DefinitionUpdater::freshclam_arguments() const
{
    return { QStringLiteral("--config-file"), _native(freshclam_conf_path()), QStringLiteral("--datadir"),
        _native(database_dir), QStringLiteral("--quiet") };
}

std::pair<bool, QString> DefinitionUpdater::_update_with_freshclam()
{
    QByteArray conf;
    conf += "DatabaseDirectory " + _native(database_dir).toUtf8() + '\n';
    conf += "DatabaseMirror " + database_mirror_host().toUtf8() + '\n';
    conf += "MaxAttempts 3\n";
    conf += "ScriptedUpdates no\n";
    if (const WriteStatus st = write_file_atomically(freshclam_conf_path(), conf); !st)
        return { false, st.error };

    QProcess process;
    process.setProgram(*_freshclam_path);
    process.setArguments(freshclam_arguments());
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
    if (const WriteStatus st = _record_update(); !st)
        return { false, st.error };
    return { true, QStringLiteral("Definiciones actualizadas correctamente") };
}

std::pair<bool, QString> DefinitionUpdater::_update_direct_download()
{
    int stored = 0;
    QStringList errors;
    for (const QString &name : DATABASE_FILES()) {
        const QString destination = _platform.join(database_dir, name);
        for (QString mirror : MIRRORS) {
            if (_cancelled)
                return { false, QStringLiteral("Update cancelled") };
            while (mirror.endsWith(QLatin1Char('/')))
                mirror.chop(1);
            const QString error = _download_file(mirror + QLatin1Char('/') + name, destination);
            if (error.isEmpty()) {
                ++stored;
                break;
            }
            errors << name + QStringLiteral(": ") + error;
        }
    }

    if (stored == 0)
        return { false,
            QStringLiteral("No se pudieron actualizar las definiciones. Errores: ")
                + QStringList(errors.mid(0, 3)).join(QStringLiteral("; ")) };
    if (const WriteStatus st = _record_update(); !st)
        throw DefinitionUpdateError(st.error.toStdString());
    const int total = static_cast<int>(DATABASE_FILES().size());
    if (stored == total)
        return { true, QStringLiteral("Todas las definiciones actualizadas (%1 archivos)").arg(stored) };
    return { true, QStringLiteral("Actualización parcial: %1/%2 archivos").arg(stored).arg(total) };
}

QString DefinitionUpdater::_download_file(const QString &url, const QString &destination)
{
    HttpsGetOptions options;
    options.user_agent = USER_AGENT;
    options.inactivity_timeout = _options.download_inactivity_timeout;
    options.extra_ca_certificates = _options.extra_ca_certificates;
    options.cancelled = [this] { return _cancelled.load(); };
    const HttpsResponse response = https_get(QUrl(url), options);
    if (!response.ok)
        return response.error;

    QByteArray data = response.body;
    if (response.content_type == "application/gzip" || url.endsWith(QStringLiteral(".gz"))) {
        GunzipResult unpacked = gunzip(data);
        if (unpacked.outcome == GunzipOutcome::Ok)
            data = std::move(unpacked.data);
        else if (unpacked.outcome != GunzipOutcome::NotGzip)
            return unpacked.error;
    }
    // An error page answered with 200 must not replace a working database.
    if (!data.startsWith(SIGNATURE_HEADER))
        return QStringLiteral("not a signature database");
    if (const WriteStatus st = write_file_atomically(destination, data); !st)
        return st.error;
    return {};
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
    for (const QString &name : DATABASE_FILES()) {
        const QFileInfo fi(QDir(database_dir).filePath(name));
        if (!fi.exists())
            continue;
        const QDateTime mtime = fi.lastModified();
        info.files.append({ name, fi.size(), format_iso(LocalDateTime::from_qdatetime(mtime)) });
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
