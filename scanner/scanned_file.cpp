#include "scanner/scanned_file.h"

#include <QList>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tolvane {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd)
{
#ifdef Q_OS_UNIX
    if (_fd >= 0)
        ::close(_fd);
#endif
    _fd = fd;
}

#ifdef Q_OS_UNIX

namespace {

FileIdentity identity_from(const struct stat &st)
{
    return { quint64(st.st_dev), quint64(st.st_ino), true };
}

// A link the system set up (/lib, or /home on a system that keeps it elsewhere): owned
// by root, in a folder of root's that no one else may write. Nothing the user runs can
// have put it there or change it, unless it runs as root itself.
bool is_system_link(int dir_fd, const QByteArray &name)
{
    struct stat link { };
    struct stat dir { };
    return ::geteuid() != 0 && ::fstatat(dir_fd, name.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(link.st_mode) && link.st_uid == 0 && ::fstat(dir_fd, &dir) == 0 && dir.st_uid == 0
        && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One part at a time from the root, each opened with O_NOFOLLOW but for system links:
// where the kernel has no openat2, or the path goes through such a link.
UniqueFd walk_folders(const QByteArray &path)
{
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open())
        return {};
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            errno = EINVAL;
            return {};
        }
        UniqueFd next(::openat(dir.get(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.is_open() && (errno == ENOTDIR || errno == ELOOP) && is_system_link(dir.get(), part))
            next.reset(::openat(dir.get(), part.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.is_open())
            return {};
        dir = std::move(next);
    }
    return dir;
}

}  // namespace

UniqueFd open_folder_no_links(const QByteArray &path)
{
    if (!path.startsWith('/') || path.contains('\0')) {
        errno = EINVAL;
        return {};
    }
    // ".." could climb out of a folder reached without links into one that was not.
    for (const QByteArray &part : path.split('/'))
        if (part == "..") {
            errno = EINVAL;
            return {};
        }
#ifdef Q_OS_LINUX
    struct open_how how { };
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how);
    if (fd >= 0)
        return UniqueFd(int(fd));
    // ENOSYS, or EPERM from a seccomp filter: no openat2. ELOOP: a link on the way,
    // which the walk lets through when the system made it.
    if (errno != ENOSYS && errno != EPERM && errno != ELOOP)
        return {};
#endif
    return walk_folders(path);
}

FileIdentity identity_of(int fd)
{
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return {};
    return identity_from(st);
}

FileIdentity identity_at(int dir_fd, const QByteArray &name)
{
    struct stat st { };
    if (::fstatat(dir_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    return identity_from(st);
}

ScannedFile ScannedFile::open(const QByteArray &path)
{
    ScannedFile file;
    file._path = FilePath(path);
    auto fail = [&file](int error) {
        file._fd.reset();
        file._failure = error == ENOENT                              ? OpenFailure::Missing
            : (error == ELOOP || error == ENOTDIR || error == ENXIO) ? OpenFailure::NotPlain
                                                                     : OpenFailure::Other;
        file._error = QString::fromLocal8Bit(std::strerror(error));
        return std::move(file);
    };
    const qsizetype cut = path.lastIndexOf('/');
    const QByteArray name = path.mid(cut + 1);
    if (cut < 0 || name.isEmpty() || name == "." || name == "..")
        return fail(EINVAL);
    const UniqueFd folder = open_folder_no_links(cut == 0 ? QByteArray("/") : path.left(cut));
    if (!folder.is_open())
        return fail(errno);
    // O_NONBLOCK: a pipe put in the file's place must not hold the scan; O_NOCTTY: nor
    // may a terminal become ours.
    file._fd.reset(::openat(folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file._fd.is_open())
        return fail(errno);
    struct stat st { };
    if (::fstat(file._fd.get(), &st) != 0)
        return fail(errno);
    if (!S_ISREG(st.st_mode))
        return fail(ENXIO);
    // Reads block again as usual for a regular file.
    ::fcntl(file._fd.get(), F_SETFL, ::fcntl(file._fd.get(), F_GETFL) & ~O_NONBLOCK);
    file._identity = identity_from(st);
    return file;
}

#else

UniqueFd open_folder_no_links(const QByteArray &)
{
    errno = ENOSYS;
    return {};
}

FileIdentity identity_of(int)
{
    return {};
}

FileIdentity identity_at(int, const QByteArray &)
{
    return {};
}

ScannedFile ScannedFile::open(const QByteArray &path)
{
    ScannedFile file;
    file._path = FilePath(path);
    file._failure = OpenFailure::Other;
    file._error = QStringLiteral("not supported on this system");
    return file;
}

#endif

ScannedFile ScannedFile::adopt(UniqueFd fd, QByteArray path)
{
    ScannedFile file;
    file._identity = identity_of(fd.get());
    file._fd = std::move(fd);
    file._path = FilePath(std::move(path));
    if (!file._identity.valid)
        file._failure = OpenFailure::Other;
    return file;
}

}  // namespace tolvane
