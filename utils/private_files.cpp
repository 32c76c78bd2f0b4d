/*
 * Strips group and other permission bits from a folder tree and sets the process's umask so that
 * new files start without them. The entry function opens the root, checks its owner, and hands the
 * descriptor to a recursive walk that works relative to open folders instead of re-resolving full
 * paths. Failures on single entries are collected as text and the walk carries on, so one bad
 * entry does not stop the rest. Outside Unix the functions do nothing.
 */
#include "utils/private_files.h"

#include <QFile>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

#ifdef Q_OS_UNIX
namespace {

// Clearing these bits turns 0644 into 0600 and 0755 into 0700; the owner's bits stay as they were.
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct TreeWalk {
    // Held by reference, so the caller's function must outlive the walk; it may be empty, hence
    // the test before each call.
    const std::function<bool(const QString &)> &leave_alone;
    QStringList problems;
    uid_t me = ::getuid();

    void note(const QByteArray &path, int error)
    {
        problems << QStringLiteral("%1: %2").arg(QFile::decodeName(path), reason(error));
    }

    // `fd` is the open folder at `path`; it is closed here.
    void walk_folder(int fd, const QByteArray &path, int depth)
    {
        // On success the stream owns `fd` and closedir() closes it; only the failure branch closes
        // it by hand, after noting errno, which close() could overwrite.
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            note(path, errno);
            ::close(fd);
            return;
        }
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray child = path + '/' + name;
            struct stat st = {};
            if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)  // gone meanwhile
                    note(child, errno);
                continue;
            }
            if (st.st_uid != me || S_ISLNK(st.st_mode))
                continue;
            if (S_ISDIR(st.st_mode)) {
                // Opened without following a link that replaced it since.
                const int sub
                    = ::openat(::dirfd(dir), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    note(child, errno);
                    continue;
                }
                // Done before `leave_alone` is asked, so a folder that is not walked still loses
                // its bits. The same holds at the depth limit: subfolders found at depth 32 are
                // made private but not entered.
                make_private(sub, child);
                // Deep enough for any tree of ours; a deeper one is not followed further.
                // A folder left alone is the business of whoever keeps it.
                if (leave_alone && leave_alone(QFile::decodeName(child)))
                    ::close(sub);
                else if (depth < 32)
                    walk_folder(sub, child, depth + 1);
                else
                    ::close(sub);
            } else if (S_ISREG(st.st_mode) && (st.st_mode & kOthersBits)) {
                if (leave_alone && leave_alone(QFile::decodeName(child)))
                    continue;
                if (chmod_without_following(::dirfd(dir), name.constData(), st.st_mode & 07777 & ~kOthersBits) != 0)
                    note(child, errno);
            }
        }
        ::closedir(dir);
    }

    void make_private(int fd, const QByteArray &path)
    {
        struct stat st = {};
        // Reads the mode from the open descriptor, so check and change hit the same folder even if
        // its name is replaced meanwhile.
        if (::fstat(fd, &st) != 0) {
            note(path, errno);
            return;
        }
        if (st.st_uid == me && (st.st_mode & kOthersBits) && ::fchmod(fd, st.st_mode & 07777 & ~kOthersBits) != 0)
            note(path, errno);
    }
};

}  // namespace
#endif

#ifdef Q_OS_UNIX
int chmod_without_following(int dir_fd, const char *name, unsigned mode)
{
    if (::fchmodat(dir_fd, name, mode_t(mode), AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // Only a missing ability to honour the flag leads to the fallback; other errors go back with
    // errno intact. A link can give the same error, so the type is checked next.
    if (errno != ENOTSUP && errno != EOPNOTSUPP)
        return -1;
    struct stat st = {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::fchmodat(dir_fd, name, mode_t(mode), 0);
}
#endif

QStringList make_tree_private(const QString &dir, const std::function<bool(const QString &)> &leave_alone)
{
#ifdef Q_OS_UNIX
    TreeWalk walk { leave_alone, {} };
    const QByteArray path = QFile::encodeName(dir);
    // The folder itself may be a link the user made (to another disk, say): its target
    // is where the data lies.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        walk.note(path, errno);
        return walk.problems;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || st.st_uid != walk.me) {
        ::close(fd);
        return walk.problems;
    }
    walk.make_private(fd, path);
    // Passes on ownership of `fd`, which must not be used or closed after this.
    walk.walk_folder(fd, path, 0);
    return walk.problems;
#else
    Q_UNUSED(dir);
    Q_UNUSED(leave_alone);
    return {};
#endif
}

void create_files_private()
{
#ifdef Q_OS_UNIX
    ::umask(S_IRWXG | S_IRWXO);
#endif
}

}  // namespace tolvane
