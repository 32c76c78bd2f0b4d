/*
 * Makes and checks folders that are closed to other users. ScratchDir gets its folder from
 * make_private_dir, which passes each new folder through is_private_dir, and the destructor
 * repeats that check before it deletes anything. Outside Unix the check says yes but no folder is
 * made, so a ScratchDir there has an empty path and an error text.
 */
#include "utils/private_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

bool is_private_dir(const QString &dir, QString *why)
{
#ifdef Q_OS_UNIX
    auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    struct stat st { };
    // lstat looks at a link itself, so a link fails the folder test below even when it points to a
    // private folder.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + dir);
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("not a folder: ") + dir);
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("owned by another user (uid %1): ").arg(st.st_uid) + dir);
    // One bit for group or others is enough: 0750 is refused and reported as "mode 750", 0700
    // passes.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return fail(QStringLiteral("open to other users (mode %1): ").arg(st.st_mode & 07777, 0, 8) + dir);
    return true;
#else
    Q_UNUSED(dir);
    Q_UNUSED(why);
    return true;
#endif
}

QString make_private_dir(const QString &base, QString *why)
{
#ifdef Q_OS_UNIX
    // No base is no folder (a temporary folder that does not exist reads as ""), not "/".
    if (base.isEmpty()) {
        if (why)
            *why = QStringLiteral("no folder to make it in");
        return {};
    }
    // mkdtemp writes the chosen name over the X's, so the buffer must be writable and holds the
    // real path afterwards.
    QByteArray name = QFile::encodeName(QDir::cleanPath(base) + QStringLiteral("/tolvane-XXXXXX"));
    if (!::mkdtemp(name.data())) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + base;
        return {};
    }
    const QString dir = QFile::decodeName(name);
    if (!is_private_dir(dir, why)) {
        ::rmdir(name.constData());
        return {};
    }
    return dir;
#else
    Q_UNUSED(base);
    if (why)
        *why = QStringLiteral("no private folders on this system");
    return {};
#endif
}

bool can_make_folder_in(const QString &dir, QString *why)
{
#ifdef Q_OS_UNIX
    // Making a folder for real also catches a full disk or a read-only mount, which permission
    // bits do not show.
    QByteArray probe = QFile::encodeName(QDir::cleanPath(dir) + QStringLiteral("/.probe-XXXXXX"));
    if (dir.isEmpty() || !::mkdtemp(probe.data())) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + dir;
        return false;
    }
    ::rmdir(probe.constData());
    return true;
#else
    return QFileInfo(dir).isDir() && QFileInfo(dir).isWritable();
#endif
}

ScratchDir::ScratchDir(const QString &base)
{
    _path = make_private_dir(base, &_error);
}

// The test for an empty path matters: QDir treats an empty path as the current directory, which
// must not be removed when the folder could not be made.
ScratchDir::~ScratchDir()
{
    // Only a folder that is still ours: no one else could have put links in it.
    if (!_path.isEmpty() && is_private_dir(_path))
        QDir(_path).removeRecursively();
}

}  // namespace tolvane
