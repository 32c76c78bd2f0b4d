/*
 * Turns settings, platform details and outside text into the decisions real-time protection works
 * by: which files to skip, which folders to watch, how the private clamd is configured and how
 * long it may take. A RealtimeFilter is built once by from_config, which normalises every rule, so
 * the later checks are plain prefix and suffix comparisons. The other functions stand alone and
 * share no mutable state; their answers come from their arguments, the settings, the environment
 * and the file system. Input that cannot be understood gives an empty or negative answer, or a
 * default, rather than an error.
 */
#include "realtime/realtime_rules.h"

#include <algorithm>
#include <thread>

#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {

// Relative paths are resolved against the current working directory. Links are not resolved, so a
// rule naming a link does not cover the folder it points to. The trailing slash goes as well,
// except for the root itself.
QString clean_absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Settings are edited outside the program's control, so a value that is no array counts as an
// empty list, and an entry that is no string is skipped without losing the rest.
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
    // Each entry is brought to the one form has_excluded_extension compares with: " ZIP " becomes
    // ".zip", and ".Tar.Gz" becomes ".tar.gz".
    for (QString ext : string_list(config.stored(settings::excluded_extensions))) {
        ext = ext.trimmed().toLower();
        // A lone dot would exclude every name that ends in a dot.
        if (ext.isEmpty() || ext == QStringLiteral("."))
            continue;
        if (!ext.startsWith(QLatin1Char('.')))
            ext.prepend(QLatin1Char('.'));
        filter.excluded_extensions << ext;
    }
    return filter;
}

bool path_is_within(const QString &path, const QString &folder)
{
    // With an empty folder the prefix below would be "/", which every absolute path starts with.
    if (folder.isEmpty())
        return false;
    if (path == folder)
        return true;
    // The slash makes the match stop at a whole path component: "/data/ab" is not within
    // "/data/a". The root already ends in one, and a second would give "//", which no cleaned path
    // starts with.
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

bool RealtimeFilter::is_excluded_path(const QString &path) const
{
    // The rules were cleaned the same way in from_config; "/data/x/../a" must become "/data/a"
    // before the prefixes can be compared.
    const QString cleaned = clean_absolute(path);
    for (const QString &folder : excluded_paths)
        if (path_is_within(cleaned, folder))
            return true;
    return false;
}

bool RealtimeFilter::is_excluded_path(const QByteArray &path) const
{
    // Unlike the text form, this one does not clean `path`, so the caller has to pass it absolute
    // and clean. The slash handling follows path_is_within.
    for (const QString &folder : excluded_paths) {
        const QByteArray rule = QFile::encodeName(folder);
        if (!rule.isEmpty() && (path == rule || path.startsWith(rule.endsWith('/') ? rule : rule + '/')))
            return true;
    }
    return false;
}

bool RealtimeFilter::has_excluded_extension(const QString &file_name) const
{
    // The size test keeps a file whose whole name is the extension: with ".zip" excluded, "a.ZIP"
    // is skipped but a file called ".zip" is still scanned. Matching the end of the name lets a
    // compound rule such as ".tar.gz" work.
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
    // The first line that sets the key decides, even when its value is unusable. Commented lines
    // start with "#" and so do not match.
    for (QString line : user_dirs_text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (!line.startsWith(QStringLiteral("XDG_DOWNLOAD_DIR=")))
            continue;
        QString value = line.mid(int(qstrlen("XDG_DOWNLOAD_DIR="))).trimmed();
        // The length test catches a value that is a single quote character, which both starts and
        // ends with a quote.
        if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) || !value.endsWith(QLatin1Char('"')))
            return {};
        value = value.mid(1, value.size() - 2);
        value.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        // With home "/home/ann", "$HOME/Files" becomes "/home/ann/Files". Other relative values
        // are refused, since there is no folder to resolve them against.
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
    // A file that cannot be opened and one that names no usable folder end the same way, at the
    // default below. Whether the folder exists is not checked here.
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
    // Without a name the roots would be "/media/" and "/run/media/", which hold the mounts of all
    // users.
    if (user.isEmpty())
        return {};
    return { QStringLiteral("/media/") + user, QStringLiteral("/run/media/") + user };
}

int engine_threads()
{
    // hardware_concurrency may return 0 when the number of cores is unknown; the minimum covers
    // that too.
    return std::max(2, int(std::thread::hardware_concurrency()));
}

// One directive per line, which is why paths pass through config_value first. "Foreground yes"
// keeps clamd attached to the process that started it, and socket mode 600 lets only the owning
// user connect.
QByteArray clamd_config_text(const ClamdSettings &s)
{
    QStringList lines = {
        QStringLiteral("# Written by Tolvane Antivirus for its private engine; rewritten at every start."),
        QStringLiteral("Foreground yes"),
        QStringLiteral("LocalSocket ") + config_value(s.socket_path),
        QStringLiteral("LocalSocketMode 600"),
        // No log file: clamd prints its log, which the program writes into its logs folder.
        QStringLiteral("LogTime yes"),
        QStringLiteral("LogClean no"),
        QStringLiteral("MaxThreads %1").arg(engine_threads()),
        QStringLiteral("ScanArchive ") + (s.scan_archives ? QStringLiteral("yes") : QStringLiteral("no")),
        // The program reloads after its own updates; no periodic self-check needed.
        QStringLiteral("SelfCheck 0"),
        // A reload frees the old signatures before it loads the new ones: never two
        // copies in memory (scans wait for the reload instead).
        QStringLiteral("ConcurrentDatabaseReload no"),
    };
    lines << s.limits.clamd_lines();
    if (!s.database_dir.isEmpty())
        lines << QStringLiteral("DatabaseDirectory ") + config_value(s.database_dir);
    if (!s.temp_dir.isEmpty())
        lines << QStringLiteral("TemporaryDirectory ") + config_value(s.temp_dir);
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

bool socket_path_fits(const QString &path)
{
    // Counted in encoded bytes, not characters: a letter outside ASCII takes two or more in UTF-8.
    // 107 bytes fit, 108 do not.
    return QFile::encodeName(path).size() < 108;
}

int answer_deadline_ms(qint64 size)
{
    // A few seconds for any file, one more per 2 MiB, never more than clamd's own
    // two-minute limit per file.
    constexpr qint64 base_ms = 5000;
    constexpr qint64 bytes_per_second = 2 * 1024 * 1024;
    // For 10 MiB this gives 5000 + 5000 = 10000 ms; the cap is reached at 230 MiB. A negative
    // size, as in an unset FileStamp, counts as zero.
    const qint64 ms = base_ms + qMax<qint64>(0, size) * 1000 / bytes_per_second;
    return int(qMin<qint64>(ms, 120000));
}

namespace {

// An AppArmor path glob as a regular expression over a whole path.
std::optional<QRegularExpression> apparmor_glob(QString glob, const QString &home)
{
    // Variables are replaced before the loop because their braces would otherwise be read as
    // alternatives. For home "/home/ann", @{HOMEDIRS} becomes "/home".
    const QString home_clean = QDir::cleanPath(home);
    glob.replace(QStringLiteral("@{HOME}"), home_clean);
    glob.replace(QStringLiteral("@{HOMEDIRS}"), QFileInfo(home_clean).absolutePath());
    glob.replace(QStringLiteral("@{PROC}"), QStringLiteral("/proc"));
    glob.replace(QStringLiteral("@{run}"), QStringLiteral("/run"));
    if (glob.contains(QStringLiteral("@{")))
        return std::nullopt;
    QString re;
    int braces = 0;
    for (qsizetype i = 0; i < glob.size(); ++i) {
        const QChar c = glob[i];
        if (c == QLatin1Char('*')) {
            const bool twice = i + 1 < glob.size() && glob[i + 1] == QLatin1Char('*');
            re += twice ? QStringLiteral(".*") : QStringLiteral("[^/]*");
            if (twice)
                ++i;
        } else if (c == QLatin1Char('?')) {
            re += QStringLiteral("[^/]");
        } else if (c == QLatin1Char('[')) {
            const qsizetype close = glob.indexOf(QLatin1Char(']'), i + 1);
            if (close < 0)
                return std::nullopt;
            QString set = glob.mid(i + 1, close - i - 1);
            if (set.startsWith(QLatin1Char('^')))
                set[0] = QLatin1Char('^');
            re += QLatin1Char('[') + set + QLatin1Char(']');
            i = close;
        } else if (c == QLatin1Char('{')) {
            ++braces;
            re += QStringLiteral("(?:");
        } else if (c == QLatin1Char('}') && braces > 0) {
            --braces;
            re += QLatin1Char(')');
        } else if (c == QLatin1Char(',') && braces > 0) {
            re += QLatin1Char('|');
        } else {
            re += QRegularExpression::escape(QString(c));
        }
    }
    // An unclosed group would make an invalid expression.
    if (braces != 0)
        return std::nullopt;
    return QRegularExpression(QRegularExpression::anchoredPattern(re));
}

}  // namespace

bool apparmor_allows_write(const QString &profile_text, const QString &path, const QString &home)
{
    // "[audit] [deny] [owner] /path/glob perms,"; everything else (capabilities,
    // includes, network rules) has no say over a file write.
    static const QRegularExpression rule(
        QStringLiteral(R"(^\s*(?:audit\s+)?(deny\s+)?(?:allow\s+)?(?:owner\s+)?(/\S*|@\{\w+\}\S*)\s+([a-zA-Z]+)\s*,)"));
    bool allowed = false;
    for (const QString &line : profile_text.split(QLatin1Char('\n'))) {
        const auto m = rule.match(line);
        if (!m.hasMatch())
            continue;
        const QString perms = m.captured(3);
        if (!perms.contains(QLatin1Char('w')) && !perms.contains(QLatin1Char('a')))
            continue;
        const auto glob = apparmor_glob(m.captured(2), home);
        if (!glob || !glob->match(path).hasMatch())
            continue;
        if (!m.captured(1).isEmpty())
            return false;
        allowed = true;
    }
    return allowed;
}

std::optional<FileStamp> file_stamp(const QString &path)
{
    return file_stamp(QFile::encodeName(path));
}

std::optional<FileStamp> file_stamp(const QByteArray &path)
{
#ifdef Q_OS_UNIX
    struct stat st { };
    // lstat describes a link itself, so a link gets its own stamp with `regular` false, not that
    // of its target.
    if (::lstat(path.constData(), &st) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    // Widened to 64 bits before multiplying, as seconds in nanoseconds do not fit 32.
    stamp.mtime_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctime_ns = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.regular = S_ISREG(st.st_mode);
    return stamp;
#else
    const QFileInfo info(QFile::decodeName(path));
    // exists() follows links and is false for a dangling one, which is still an entry at that
    // path.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    // Device and inode stay 0 here, so same_contents rests on size and modification time alone.
    // Times come in milliseconds and are scaled to the nanoseconds the fields hold.
    FileStamp stamp;
    stamp.size = info.size();
    stamp.mtime_ns = info.lastModified().toMSecsSinceEpoch() * 1000000;
    stamp.ctime_ns = info.metadataChangeTime().toMSecsSinceEpoch() * 1000000;
    stamp.regular = info.isFile() && !info.isSymLink();
    return stamp;
#endif
}

std::optional<SessionReply> parse_session_reply(const QByteArray &reply)
{
    // The first ": " ends the id, so a path containing ": " stays whole in the line: "3: /a/b: OK"
    // gives id 3 and "/a/b: OK". A reply with no separator, or nothing before it, is refused.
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
