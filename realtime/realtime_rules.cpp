#include "realtime/realtime_rules.h"

#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QDir>
#include <QFileInfo>

namespace tolvane {

namespace {

QString clean_absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QStringList string_list(const json &value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    for (const auto &item : value)
        if (item.is_string())
            out << QString::fromStdString(item.get<std::string>());
    return out;
}

// Directives take the rest of the line; a line break inside a path would start a new one.
QString config_value(const QString &value)
{
    QString out = value;
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return out;
}

}  // namespace

RealtimeFilter RealtimeFilter::from_config(const Config &config)
{
    RealtimeFilter filter;
    for (const QString &path : config.get_exclusions())
        if (!path.trimmed().isEmpty())
            filter.excluded_paths << clean_absolute(path.trimmed());
    // The program's own data (quarantine, signatures, logs) is never scanned.
    for (const QString &path : ClamAVScanner::own_data_dirs(config))
        filter.excluded_paths << clean_absolute(path);
    for (QString ext : string_list(config.get("excluded_extensions", json::array()))) {
        ext = ext.trimmed().toLower();
        if (ext.isEmpty() || ext == QStringLiteral("."))
            continue;
        if (!ext.startsWith(QLatin1Char('.')))
            ext.prepend(QLatin1Char('.'));
        filter.excluded_extensions << ext;
    }
    const int mb = config.get_int("max_file_size_mb", 100);
    filter.max_file_size_bytes = mb > 0 ? qint64(mb) * 1024 * 1024 : 0;
    return filter;
}

bool path_is_within(const QString &path, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    if (path == folder)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

bool RealtimeFilter::is_excluded_path(const QString &path) const
{
    const QString cleaned = clean_absolute(path);
    for (const QString &folder : excluded_paths)
        if (path_is_within(cleaned, folder))
            return true;
    return false;
}

bool RealtimeFilter::has_excluded_extension(const QString &file_name) const
{
    const QString lower = file_name.toLower();
    for (const QString &ext : excluded_extensions)
        if (lower.endsWith(ext) && lower.size() > ext.size())
            return true;
    return false;
}

bool is_partial_download(const QString &file_name)
{
    static const QStringList partial
        = { QStringLiteral(".part"), QStringLiteral(".crdownload"), QStringLiteral(".download") };
    for (const QString &ext : partial)
        if (file_name.endsWith(ext, Qt::CaseInsensitive))
            return true;
    return false;
}

QString xdg_download_dir(const QString &user_dirs_text, const QString &home)
{
    for (QString line : user_dirs_text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (!line.startsWith(QStringLiteral("XDG_DOWNLOAD_DIR=")))
            continue;
        QString value = line.mid(int(qstrlen("XDG_DOWNLOAD_DIR="))).trimmed();
        if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) || !value.endsWith(QLatin1Char('"')))
            return {};
        value = value.mid(1, value.size() - 2);
        value.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        if (value.startsWith(QStringLiteral("$HOME")))
            value = home + value.mid(5);
        else if (!value.startsWith(QLatin1Char('/')))
            return {};
        value = QDir::cleanPath(value);
        // "$HOME/" alone means the desktop has no download folder of its own.
        return value == QDir::cleanPath(home) ? QString() : value;
    }
    return {};
}

QString downloads_folder(const Platform &platform)
{
    if (platform.is_windows())
        return platform.join(platform.env(QStringLiteral("USERPROFILE")), QStringLiteral("Downloads"));
    QString config_home = platform.env(QStringLiteral("XDG_CONFIG_HOME"));
    if (config_home.isEmpty())
        config_home = platform.join(platform.home_dir, QStringLiteral(".config"));
    QFile user_dirs(platform.join(config_home, QStringLiteral("user-dirs.dirs")));
    if (user_dirs.open(QIODevice::ReadOnly)) {
        const QString dir = xdg_download_dir(QString::fromUtf8(user_dirs.readAll()), platform.home_dir);
        if (!dir.isEmpty())
            return dir;
    }
    return platform.join(platform.home_dir, QStringLiteral("Downloads"));
}

QStringList default_removable_roots(const Platform &platform)
{
    if (platform.is_windows())
        return {};  // drive letters come and go; no mount root to watch
    QString user = platform.env(QStringLiteral("USER"));
    if (user.isEmpty())
        user = QFileInfo(platform.home_dir).fileName();
    if (user.isEmpty())
        return {};
    return { QStringLiteral("/media/") + user, QStringLiteral("/run/media/") + user };
}

QByteArray clamd_config_text(const ClamdSettings &s)
{
    QStringList lines = {
        QStringLiteral("# Written by Tolvane Antivirus for its private engine; rewritten at every start."),
        QStringLiteral("Foreground yes"),
        QStringLiteral("LocalSocket ") + config_value(s.socket_path),
        QStringLiteral("LocalSocketMode 600"),
        QStringLiteral("LogFile ") + config_value(s.log_file),
        QStringLiteral("LogTime yes"),
        QStringLiteral("LogFileMaxSize 2M"),
        QStringLiteral("LogRotate yes"),
        QStringLiteral("MaxThreads 4"),
        QStringLiteral("MaxFileSize 100M"),
        QStringLiteral("MaxScanSize 200M"),
        QStringLiteral("ScanArchive ") + (s.scan_archives ? QStringLiteral("yes") : QStringLiteral("no")),
        // The program reloads after its own updates; no periodic self-check needed.
        QStringLiteral("SelfCheck 0"),
    };
    if (!s.database_dir.isEmpty())
        lines << QStringLiteral("DatabaseDirectory ") + config_value(s.database_dir);
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

bool socket_path_fits(const QString &path)
{
    return QFile::encodeName(path).size() < 108;
}

std::optional<SessionReply> parse_session_reply(const QByteArray &reply)
{
    const qsizetype colon = reply.indexOf(": ");
    if (colon <= 0)
        return std::nullopt;
    bool ok = false;
    const int id = reply.left(colon).toInt(&ok);
    if (!ok || id <= 0)
        return std::nullopt;
    return SessionReply { id, reply.mid(colon + 2) };
}

}  // namespace tolvane
