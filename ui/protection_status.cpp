#include "ui/protection_status.h"

#include <QDir>
#include <QFileInfo>

namespace tolvane {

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
    if (platform.is_windows()) {
        QString folder = clamscan_path;
        const qsizetype cut = std::max(folder.lastIndexOf(QLatin1Char('\\')), folder.lastIndexOf(QLatin1Char('/')));
        folder = cut < 0 ? QString() : folder.left(cut);
        return { platform.join(folder, QStringLiteral("database")) };
    }
    return { QStringLiteral("/var/lib/clamav"), QStringLiteral("/var/db/clamav"),
        QStringLiteral("/usr/local/share/clamav"), QStringLiteral("/opt/homebrew/var/lib/clamav") };
}

QString short_engine_version(const QString &version_line)
{
    const QString line = version_line.trimmed();
    if (line.isEmpty() || line.startsWith(QStringLiteral("Unknown (error")))
        return {};
    return line.section(QLatin1Char('/'), 0, 0).trimmed();
}

}  // namespace tolvane
