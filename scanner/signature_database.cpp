/*
 * Decides which signature files a scan loads and how old they are, working from file names, sizes
 * and container headers. Folder listings are filtered by suffix, and the official databases are
 * then compared by the version in their headers, across the program's folder and the system ones.
 * The resulting list is either returned as it is or mirrored as a folder of links for an engine
 * that takes one directory. No state is kept between calls, so each call reads the disk again. The
 * header parser is strict: the version and age comparisons use its numbers without checking them
 * further.
 */
#include "scanner/signature_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace {

// Entries are lower case and carry no dot, because the lookup lowers the suffix and cuts the dot
// off first.
const QStringList &signature_suffixes()
{
    // The engine's database formats (signed containers, hashes, bodies, logical,
    // icons, bytecode, phishing, yara, allow and ignore lists).
    static const QStringList suffixes = {
        QStringLiteral("cvd"),
        QStringLiteral("cld"),
        QStringLiteral("cud"),
        QStringLiteral("hdb"),
        QStringLiteral("hsb"),
        QStringLiteral("hdu"),
        QStringLiteral("hsu"),
        QStringLiteral("mdb"),
        QStringLiteral("msb"),
        QStringLiteral("mdu"),
        QStringLiteral("msu"),
        QStringLiteral("ndb"),
        QStringLiteral("ndu"),
        QStringLiteral("ldb"),
        QStringLiteral("ldu"),
        QStringLiteral("idb"),
        QStringLiteral("cdb"),
        QStringLiteral("cbc"),
        QStringLiteral("pdb"),
        QStringLiteral("gdb"),
        QStringLiteral("wdb"),
        QStringLiteral("yar"),
        QStringLiteral("yara"),
        QStringLiteral("db"),
    };
    return suffixes;
}

// Plain digits only, so a sign or a blank fails. Eighteen digits at most always fit a qint64,
// whose maximum has nineteen, so the toLongLong() calls after this check cannot overflow.
bool is_number(const QByteArray &field)
{
    if (field.isEmpty() || field.size() > 18)
        return false;
    for (const char c : field)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

bool is_signature_file_name(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last suffix counts: "DAILY.CVD" passes, "daily.cvd.new" does not. A dot at position
    // 0 is refused, so a file named just ".cvd" is no signature file.
    return dot > 0 && signature_suffixes().contains(name.mid(dot + 1).toLower());
}

bool holds_signatures(const QString &dir)
{
    // A folder that does not exist lists no entries and so counts as holding none.
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.size() > 0 && is_signature_file_name(entry.fileName()))
            return true;
    }
    return false;
}

std::optional<CvdHeader> parse_cvd_header(const QByteArray &head)
{
    // A file shorter than the header gives a short read and is turned away here, before a field is
    // looked at.
    if (head.size() < CvdHeader::SIZE || !head.startsWith("ClamAV-VDB:"))
        return std::nullopt;
    // The header is padded with blanks to its fixed size.
    const QByteArray text = head.left(CvdHeader::SIZE).trimmed();
    // The magic is field 0 and the builder field 7, hence at least eight fields. The build time
    // writes its clock as "12-00", without a colon that would shift the fields after it.
    const QList<QByteArray> fields = text.split(':');
    if (fields.size() < 8)
        return std::nullopt;
    CvdHeader h;
    h.build_time = QString::fromLatin1(fields[1]);
    if (h.build_time.isEmpty() || !is_number(fields[2]) || !is_number(fields[3]) || !is_number(fields[4]))
        return std::nullopt;
    h.version = fields[2].toLongLong();
    h.signatures = fields[3].toLongLong();
    h.functionality_level = fields[4].toLongLong();
    h.md5 = fields[5].toLower();
    // fromHex() skips characters that are not hex digits and toHex() writes only lower-case ones,
    // so the round trip gives the same text only when all 32 characters are hex digits.
    if (h.md5.size() != 32 || QByteArray::fromHex(h.md5).toHex() != h.md5)
        return std::nullopt;
    h.signature = fields[6];
    h.builder = QString::fromLatin1(fields[7]);
    if (h.signature.isEmpty() || h.builder.isEmpty())
        return std::nullopt;
    // The ninth field is optional. Missing or not a number, it leaves the stamp at 0 and the
    // header still counts; database_build_time() then falls back to the text.
    if (fields.size() > 8 && is_number(fields[8].trimmed()))
        h.build_stamp = fields[8].trimmed().toLongLong();
    return h;
}

std::optional<CvdHeader> read_cvd_header(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse_cvd_header(file.read(CvdHeader::SIZE));
}

std::optional<QDateTime> database_build_time(const CvdHeader &header)
{
    if (header.build_stamp > 0)
        return QDateTime::fromSecsSinceEpoch(header.build_stamp, Qt::UTC);
    // "10 May 2024 12-00 +0000": English month names whatever the locale.
    const QStringList parts = header.build_time.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Day, month, year, clock and zone make five parts, and the zone is a sign with four digits.
    if (parts.size() != 5 || parts[4].size() != 5)
        return std::nullopt;
    const QDateTime local
        = QLocale::c().toDateTime(parts.mid(0, 4).join(QLatin1Char(' ')), QStringLiteral("d MMM yyyy hh-mm"));
    bool ok_h = false;
    bool ok_m = false;
    const int hours = parts[4].mid(1, 2).toInt(&ok_h);
    const int minutes = parts[4].mid(3, 2).toInt(&ok_m);
    const QChar sign = parts[4].at(0);
    if (!local.isValid() || !ok_h || !ok_m || (sign != QLatin1Char('+') && sign != QLatin1Char('-')))
        return std::nullopt;
    // Seconds east of UTC: "+0230" gives 2 * 3600 + 30 * 60 = 9000, so 12-00 there is 09:30 UTC.
    // Only the date and clock reading of `local` are reused, since it was parsed without its zone.
    const int offset = (sign == QLatin1Char('-') ? -1 : 1) * (hours * 3600 + minutes * 60);
    return QDateTime(local.date(), local.time(), Qt::OffsetFromUTC, offset).toUTC();
}

std::optional<QDateTime> daily_build_time(const QString &database_dir, const QStringList &system_dirs)
{
    std::optional<CvdHeader> newest;
    for (const QString &dir : QStringList { database_dir } + system_dirs) {
        for (const char *suffix : { "/daily.cvd", "/daily.cld" }) {
            const std::optional<CvdHeader> h = read_cvd_header(dir + QLatin1String(suffix));
            // The version decides, not the build time. On a tie the first one read stays, so
            // `database_dir` goes before the system folders and .cvd before .cld.
            if (h && (!newest || h->version > newest->version))
                newest = h;
        }
    }
    // If the newest header has no readable time the answer is nothing; an older daily is not tried
    // instead.
    return newest ? database_build_time(*newest) : std::nullopt;
}

QString database_base_name(const QString &file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // Only the last suffix goes: "a.b.cvd" becomes "a.b", while ".cvd" stays whole.
    return dot > 0 ? file_name.left(dot) : file_name;
}

bool signatures_available(const QString &database_dir, const QStringList &engine_database_dirs)
{
    if (holds_signatures(database_dir))
        return true;
    for (const QString &dir : engine_database_dirs) {
        if (holds_signatures(dir))
            return true;
    }
    return false;
}

const QStringList &official_database_names()
{
    static const QStringList names = { QStringLiteral("main"), QStringLiteral("daily"), QStringLiteral("bytecode") };
    return names;
}

namespace {

// The newest readable form (.cvd or .cld) of `base` in `dir`, with its version;
// a form without a readable header counts as version -1.
std::optional<std::pair<QString, qint64>> newest_form(const QString &dir, const QString &base)
{
    std::optional<std::pair<QString, qint64>> best;
    for (const char *suffix : { ".cvd", ".cld" }) {
        const QString path = dir + QLatin1Char('/') + base + QLatin1String(suffix);
        const QFileInfo fi(path);
        // An empty file or a link whose target is gone is passed over, so it cannot win by being
        // the only form.
        if (!fi.isFile() || fi.size() == 0)
            continue;
        const std::optional<CvdHeader> h = read_cvd_header(path);
        const qint64 version = h ? h->version : -1;
        // With a .cvd at version 5 and a .cld at 7 the .cld wins; on a tie, also between two
        // unreadable headers at -1, the .cvd read first stays. An unreadable form is still
        // returned when it is alone.
        if (!best || version > best->second)
            best = std::make_pair(path, version);
    }
    return best;
}

}  // namespace

QStringList scan_signature_files(const QString &database_dir, const QStringList &system_dirs)
{
    // Without this check the system copies would be listed even for an empty folder of ours, and
    // the caller could not tell that the engine should use its own database.
    if (!holds_signatures(database_dir))
        return {};
    QStringList files;
    QStringList official;
    for (const QString &base : official_database_names()) {
        std::optional<std::pair<QString, qint64>> best = newest_form(database_dir, base);
        for (const QString &dir : system_dirs) {
            const auto other = newest_form(dir, base);
            // Ours on a tie: the same database either way.
            if (other && (!best || other->second > best->second))
                best = other;
        }
        if (best)
            files << best->first;
        // Both forms are noted, whichever won, so the loop below does not add the losing copy as
        // if it were the user's own file.
        for (const char *suffix : { ".cvd", ".cld" })
            official << base + QLatin1String(suffix);
    }
    const QFileInfoList entries
        = QDir(database_dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.size() > 0 && is_signature_file_name(entry.fileName()) && !official.contains(entry.fileName()))
            files << entry.absoluteFilePath();
    }
    return files;
}

int own_signature_files(const QString &database_dir)
{
    int own = 0;
    const QFileInfoList entries = QDir(database_dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        // Both the base name and the suffix must match: "daily.cld" is official, while "daily.ndb"
        // counts as the user's own.
        const bool official = (name.endsWith(QStringLiteral(".cvd")) || name.endsWith(QStringLiteral(".cld")))
            && official_database_names().contains(database_base_name(name));
        if (entry.size() > 0 && is_signature_file_name(name) && !official)
            ++own;
    }
    return own;
}

QString scan_signature_folder(const QString &database_dir, const QStringList &system_dirs)
{
    const QStringList files = scan_signature_files(database_dir, system_dirs);
    if (files.isEmpty())
        return {};
#ifdef Q_OS_WIN
    // Links need rights a user rarely has there: our folder alone, as before.
    return database_dir;
#else
    // The ending is glued to the path, so `database_dir` must come without a trailing slash:
    // "/x/db" gives "/x/db_in_use", but "/x/db/" would put the folder inside the database folder.
    const QString folder = database_dir + QStringLiteral("_in_use");
    // Falling back to `database_dir` still gives the engine signatures, since a non-empty list
    // means that folder holds some.
    if (!QDir().mkpath(folder))
        return database_dir;
    QStringList wanted;
    for (const QString &file : files) {
        const QString name = QFileInfo(file).fileName();
        wanted << name;
        const QString link = folder + QLatin1Char('/') + name;
        // A link that already points to the chosen file is left alone. Anything else at the name,
        // a plain file included, has another target or none and is replaced.
        if (QFileInfo(link).symLinkTarget() == file)
            continue;
        // A new link replaces the old one in one step: a scan starting meanwhile
        // loads the old database or the new, never none.
        // A name of its own, so two scans starting at once do not take each other's.
        const QString fresh = folder + QStringLiteral("/.") + name + QLatin1Char('.')
            + QString::number(QRandomGenerator::global()->generate64(), 36) + QStringLiteral(".new");
        // QFile::link() fails when the name is taken, so it is cleared first.
        QFile::remove(fresh);
        // ::rename() is used because it replaces an existing link, which QFile::rename() refuses
        // to do.
        if (!QFile::link(file, fresh)
            || ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(link).constData()) != 0) {
            QFile::remove(fresh);
            return database_dir;
        }
    }
    // A fresh link of another scan starting now is renamed within moments; one older
    // than a minute was left by a program that died in between.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // QDir::System also lists links whose target is gone, which would otherwise stay here for
    // good.
    for (const QString &name :
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // When the newer daily changes from .cvd to .cld, the old "daily.cvd" link is no longer
        // wanted and goes here, after the new link is in place.
        if (wanted.contains(name))
            continue;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat st { };
        // lstat() gives the age of the link itself; stat() would give that of the database it
        // points to, which may be days old.
        if (name.endsWith(QStringLiteral(".new")) && ::lstat(path.constData(), &st) == 0 && now - st.st_mtime < 60)
            continue;
        ::unlink(path.constData());
    }
    return folder;
#endif
}

QStringList default_engine_database_dirs(const Platform &platform, const QString &clamscan_path)
{
    // Set (even empty), it replaces the machine's folders: tests judge with a folder of
    // their own, whatever signatures the machine holds.
    if (platform.has_env(kEngineDatabaseDirsVariable)) {
        const QChar separator = platform.is_windows() ? QLatin1Char(';') : QLatin1Char(':');
        // An empty value gives an empty list, and "/a::/b" gives two folders, not three.
        return platform.env(kEngineDatabaseDirsVariable).split(separator, Qt::SkipEmptyParts);
    }
    if (platform.is_windows()) {
        QString folder = clamscan_path;
        // Either slash may come last in a Windows path. A bare program name has neither, so the
        // cut is -1 and the folder part stays empty.
        const qsizetype cut = std::max(folder.lastIndexOf(QLatin1Char('\\')), folder.lastIndexOf(QLatin1Char('/')));
        folder = cut < 0 ? QString() : folder.left(cut);
        return { platform.join(folder, QStringLiteral("database")) };
    }
    // Existence is not checked here: a folder that is absent simply yields no files when it is
    // searched.
    return { QStringLiteral("/var/lib/clamav"), QStringLiteral("/var/db/clamav"),
        QStringLiteral("/usr/local/share/clamav"), QStringLiteral("/opt/homebrew/var/lib/clamav") };
}

}  // namespace tolvane
