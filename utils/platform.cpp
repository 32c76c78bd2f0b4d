/*
 * Describes the running system and answers path questions from that description. The path methods
 * go by the `os` field and not by the build, so a Platform set to Windows gives Windows results
 * anywhere. Only current() reads the real system, and it takes the base directory from
 * application_base_dir().
 */
#include "utils/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tolvane {

Platform Platform::current()
{
    Platform p;
#ifdef Q_OS_WIN
    p.os = Os::Windows;
#else
    p.os = Os::Other;
#endif
    p.environment = QProcessEnvironment::systemEnvironment();
    p.home_dir = QDir::homePath();
    p.base_dir = application_base_dir();
    p.file_exists = [](const QString &path) { return QFileInfo::exists(path); };
    return p;
}

QString Platform::join(const QString &dir, const QString &name) const
{
    if (dir.isEmpty())
        return name;
    // A trailing '/' also counts on Windows: "C:/data/" and "x" give "C:/data/x", while "C:\data"
    // gives "C:\data\x".
    const QChar sep = is_windows() ? QLatin1Char('\\') : QLatin1Char('/');
    if (dir.endsWith(sep) || dir.endsWith(QLatin1Char('/')))
        return dir + name;
    return dir + sep + name;
}

bool Platform::is_absolute(const QString &path) const
{
    if (!is_windows())
        return path.startsWith(QLatin1Char('/'));
    // "C:\x" and "C:/x" pass; "C:x" does not, as it depends on the drive's current folder. The
    // size test must come first to guard the indexing.
    const bool drive = path.size() >= 3 && path[0].isLetter() && path[1] == QLatin1Char(':')
        && (path[2] == QLatin1Char('\\') || path[2] == QLatin1Char('/'));
    return drive || path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//"));
}

bool Platform::exists(const QString &path) const
{
    return file_exists ? file_exists(path) : QFileInfo::exists(path);
}

// Before the application object exists this gives the source root, so the object must be created
// first for an installed copy to be found.
QString application_base_dir()
{
    // Installed layout: <prefix>/bin/tolvane-antivirus and <prefix>/share/tolvane-antivirus.
    if (QCoreApplication::instance()) {
        const QString installed = QDir::cleanPath(
            QCoreApplication::applicationDirPath() + QStringLiteral("/../") + QStringLiteral(TOLVANE_DATA_SUBDIR));
        if (QFileInfo::exists(installed + QStringLiteral("/i18n/translations/en.json")))
            return installed;
    }
    return QStringLiteral(TOLVANE_SOURCE_ROOT);
}

}  // namespace tolvane
