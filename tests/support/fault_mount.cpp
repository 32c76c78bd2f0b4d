/*
 * Mounts a small tmpfs over a test directory so that full-disk and read-only errors come from the
 * kernel itself. The constructor either mounts or records why it could not, and the destructor
 * unmounts what was mounted. Filling and making room share one filler file inside the mount, and
 * the remount calls switch the write protection on and off.
 */
#include "support/fault_mount.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tolvane::test {

namespace {
QString filler_path(const QString &dir)
{
    return dir + QStringLiteral("/.filler");
}
}  // namespace

FaultMount::FaultMount(const QString &dir, const QString &size)
    : _dir(dir)
{
    // Returning here leaves _mounted false, so the destructor will not detach a mount this object
    // did not make.
    if (geteuid() != 0) {
        _why = QStringLiteral("needs root to mount a small tmpfs (run the tests as root to cover it)");
        return;
    }
    QDir().mkpath(dir);
    const QByteArray options = "size=" + size.toLatin1() + ",mode=0755";
    if (mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) != 0) {
        _why = QStringLiteral("cannot mount a tmpfs on %1: %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    _mounted = true;
}

FaultMount::~FaultMount()
{
    if (!_mounted)
        return;
    // Lazily, so a file something still holds open cannot keep the mount around.
    umount2(QFile::encodeName(_dir).constData(), MNT_DETACH);
}

bool FaultMount::fill()
{
    const int fd = open(QFile::encodeName(filler_path(_dir)).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    static const char block[4096] = {};
    // The loop stops at the first write that stores nothing, and errno then tells a full file
    // system from another failure. It must be read before the next loop makes further calls.
    while (write(fd, block, sizeof block) > 0) { }
    const bool full = errno == ENOSPC;
    // Whatever partial page is left, a byte at a time.
    while (write(fd, block, 1) > 0) { }
    close(fd);
    return full;
}

void FaultMount::make_room()
{
    QFile::remove(filler_path(_dir));
}

bool FaultMount::remount_read_only()
{
    // A remount finds the file system by its mount point, so source and type can be null.
    return mount(nullptr, QFile::encodeName(_dir).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool FaultMount::remount_read_write()
{
    return mount(nullptr, QFile::encodeName(_dir).constData(), nullptr, MS_REMOUNT, nullptr) == 0;
}

}  // namespace tolvane::test
