#include "scanner/signature_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvane {

namespace {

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
    return dot > 0 && signature_suffixes().contains(name.mid(dot + 1).toLower());
}

bool holds_signatures(const QString &dir)
{
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.size() > 0 && is_signature_file_name(entry.fileName()))
            return true;
    }
    return false;
}

std::optional<CvdHeader> parse_cvd_header(const QByteArray &head)
{
    if (head.size() < CvdHeader::SIZE || !head.startsWith("ClamAV-VDB:"))
        return std::nullopt;
    // The header is padded with blanks to its fixed size.
    const QByteArray text = head.left(CvdHeader::SIZE).trimmed();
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
    if (h.md5.size() != 32 || QByteArray::fromHex(h.md5).toHex() != h.md5)
        return std::nullopt;
    h.signature = fields[6];
    h.builder = QString::fromLatin1(fields[7]);
    if (h.signature.isEmpty() || h.builder.isEmpty())
        return std::nullopt;
    return h;
}

std::optional<CvdHeader> read_cvd_header(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse_cvd_header(file.read(CvdHeader::SIZE));
}

QString database_base_name(const QString &file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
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

QStringList default_engine_database_dirs(const Platform &platform, const QString &clamscan_path)
{
    // Set (even empty), it replaces the machine's folders: tests judge with a folder of
    // their own, whatever signatures the machine holds.
    if (platform.has_env(kEngineDatabaseDirsVariable)) {
        const QChar separator = platform.is_windows() ? QLatin1Char(';') : QLatin1Char(':');
        return platform.env(kEngineDatabaseDirsVariable).split(separator, Qt::SkipEmptyParts);
    }
    if (platform.is_windows()) {
        QString folder = clamscan_path;
        const qsizetype cut = std::max(folder.lastIndexOf(QLatin1Char('\\')), folder.lastIndexOf(QLatin1Char('/')));
        folder = cut < 0 ? QString() : folder.left(cut);
        return { platform.join(folder, QStringLiteral("database")) };
    }
    return { QStringLiteral("/var/lib/clamav"), QStringLiteral("/var/db/clamav"),
        QStringLiteral("/usr/local/share/clamav"), QStringLiteral("/opt/homebrew/var/lib/clamav") };
}

}  // namespace tolvane
