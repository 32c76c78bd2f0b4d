/*
 * Tells by file names and sizes alone whether a scan would have signatures to load; no file is
 * opened. One test looks through a folder for a non-empty file with a known suffix. The
 * availability check applies it to the program's own directory if that has any content, and
 * otherwise to the engine's directories in turn until one passes.
 */
#include "scanner/signature_files.h"

#include <QDir>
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
}  // namespace

bool holds_signatures(const QString &dir)
{
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // The suffix is what follows the last dot, in lower case, so "DAILY.CVD" counts and
        // "daily.cvd.tmp" does not. An empty file is passed over.
        if (entry.size() > 0 && signature_suffixes().contains(entry.suffix().toLower()))
            return true;
    }
    return false;
}

bool signatures_available(const QString &database_dir, const QStringList &engine_database_dirs)
{
    // A single stray file or subfolder is enough to make this directory decide: with only a readme
    // in it the answer is false, even if an engine directory is full.
    if (!QDir(database_dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return holds_signatures(database_dir);
    for (const QString &dir : engine_database_dirs) {
        if (holds_signatures(dir))
            return true;
    }
    return false;
}

QStringList default_engine_database_dirs(const Platform &platform, const QString &clamscan_path)
{
    if (platform.is_windows()) {
        QString folder = clamscan_path;
        // The later of the two separators ends the folder part. A bare program name has neither,
        // both searches give -1, and the folder stays empty.
        const qsizetype cut = std::max(folder.lastIndexOf(QLatin1Char('\\')), folder.lastIndexOf(QLatin1Char('/')));
        folder = cut < 0 ? QString() : folder.left(cut);
        return { platform.join(folder, QStringLiteral("database")) };
    }
    return { QStringLiteral("/var/lib/clamav"), QStringLiteral("/var/db/clamav"),
        QStringLiteral("/usr/local/share/clamav"), QStringLiteral("/opt/homebrew/var/lib/clamav") };
}

}  // namespace tolvane
