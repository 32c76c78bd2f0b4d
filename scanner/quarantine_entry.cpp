// Reading the quarantine folder as it stands, whatever was put there: only regular
// files are opened, never through a link and never waiting, and records are bounded.
#include "scanner/quarantine_entry.h"

#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

// copy_into_place appends a random 64-bit number in hexadecimal to this, and creates the file with
// O_EXCL, so an existing file under the same name is refused, not overwritten.
const QByteArray kCopyingPrefix = QByteArrayLiteral(".tolvane-copying-");

namespace {

#ifdef Q_OS_UNIX
// Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
QDateTime time_of(const struct timespec &ts)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// The record and its time stay at their defaults here, so a caller must look at the state before
// using either.
RecordRead not_read(RecordState state, QString error)
{
    RecordRead read;
    read.state = state;
    read.error = std::move(error);
    return read;
}
#endif

}  // namespace

RecordRead read_quarantine_record(const QByteArray &path)
{
#ifdef Q_OS_UNIX
    // Looked at before it is opened: opening a pipe or a device can itself do something
    // (release a writer waiting on the pipe, rewind a tape).
    struct stat st { };
    // lstat describes a link itself, not its target, so a link fails the regular-file check below
    // even when it leads to a good record.
    if (::lstat(path.constData(), &st) != 0) {
        // The default result is Absent. Only ENOENT may give it: a record that exists but cannot
        // be reached must not pass for an entry without one.
        if (errno == ENOENT)
            return {};
        return not_read(RecordState::Unreadable, errno_text(errno));
    }
    if (!S_ISREG(st.st_mode))
        return not_read(RecordState::NotAFile, QStringLiteral("not a regular file"));
    if (st.st_size > kMaxRecordBytes)
        return not_read(RecordState::TooLarge, QStringLiteral("%1 bytes").arg(st.st_size));
    // What stands at the name may have changed since: the descriptor is checked again.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since later calls may overwrite errno. ENOENT here means the record
        // vanished after lstat saw it.
        const int error = errno;
        if (error == ENOENT)
            return {};
        // O_NOFOLLOW makes open fail with ELOOP when a link has taken the name, so this gives the
        // same state as a link seen by lstat.
        return not_read(error == ELOOP ? RecordState::NotAFile : RecordState::Unreadable, errno_text(error));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    // This also refills st from the opened file, so the time reported at the end belongs to the
    // bytes that were read.
    if (::fstat(fd, &st) != 0)
        return not_read(RecordState::Unreadable, errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return not_read(RecordState::NotAFile, QStringLiteral("not a regular file"));
    // One byte beyond the limit tells a file that grew meanwhile.
    QByteArray bytes(kMaxRecordBytes + 1, Qt::Uninitialized);
    qsizetype got = 0;
    // One read may bring less than was asked for, so the loop runs until end of file or a full
    // buffer of 8193 bytes; 8192 is still accepted.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return not_read(RecordState::Unreadable, errno_text(errno));
        if (n == 0)
            break;
        got += n;
    }
    if (got > kMaxRecordBytes)
        return not_read(RecordState::TooLarge, QStringLiteral("more than %1 bytes").arg(kMaxRecordBytes));
    // Cuts off the uninitialized tail before the bytes are parsed.
    bytes.truncate(got);
    RecordRead read;
    read.state = RecordState::Read;
    read.record = QuarantineRecord::from_bytes(bytes);
    read.modified = time_of(st.st_mtim);
    return read;
#else
    const QString name = QString::fromUtf8(path);
    const QFileInfo info(name);
    // exists() follows links and is false for a dangling one; the second test keeps such a link
    // from counting as Absent.
    if (!info.exists() && !info.isSymLink())
        return {};
    RecordRead read;
    if (!info.isFile() || info.isSymLink()) {
        read.state = RecordState::NotAFile;
        return read;
    }
    if (info.size() > kMaxRecordBytes) {
        read.state = RecordState::TooLarge;
        return read;
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        read.state = RecordState::Unreadable;
        read.error = file.errorString();
        return read;
    }
    read.state = RecordState::Read;
    read.record = QuarantineRecord::from_bytes(file.read(kMaxRecordBytes));
    read.modified = info.lastModified();
    return read;
#endif
}

QString QuarantineEntry::damage_text() const
{
    switch (damage) {
    case EntryDamage::None:
        return {};
    case EntryDamage::EntryNotAFile:
        return QStringLiteral("%1 is not a regular file").arg(name);
    case EntryDamage::RecordNotAFile:
        return QStringLiteral("the record of %1 is not a regular file").arg(name);
    case EntryDamage::RecordTooLarge:
        return QStringLiteral("the record of %1 is too large to be one (%2)").arg(name, record.error);
    case EntryDamage::RecordUnreadable:
        return QStringLiteral("the record of %1 cannot be read: %2").arg(name, record.error);
    case EntryDamage::ShortCopy:
        return QStringLiteral("%1 is not the whole file its record describes").arg(name);
    }
    return {};
}

QuarantineEntry inspect_quarantine_entry(const QString &dir, const QString &name)
{
    QuarantineEntry entry;
    entry.name = name;
    const QString entry_path = QDir(dir).filePath(name);
    entry.record = read_quarantine_record(path_bytes(QDir(dir).filePath(QuarantineStore::metadata_name(name))));
    std::optional<qint64> entry_size;
#ifdef Q_OS_UNIX
    struct stat st { };
    const QByteArray bytes = path_bytes(entry_path);
    if (::lstat(bytes.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        entry.damage = EntryDamage::EntryNotAFile;
    else
        entry_size = st.st_size;
    // The entry's modification time would not do: a rename leaves it alone and copy_descriptor
    // restores it, so it tells when the content last changed.
    entry.isolated = entry.record.state == RecordState::Read ? entry.record.modified : time_of(st.st_ctim);
#else
    const QFileInfo info(entry_path);
    if (!info.isFile() || info.isSymLink())
        entry.damage = EntryDamage::EntryNotAFile;
    else
        entry_size = info.size();
    entry.isolated = entry.record.state == RecordState::Read ? entry.record.modified : info.metadataChangeTime();
#endif
    // Damage to the entry itself outranks that of its record, and past this point entry_size is
    // set.
    if (entry.damage != EntryDamage::None)
        return entry;
    switch (entry.record.state) {
    case RecordState::NotAFile:
        entry.damage = EntryDamage::RecordNotAFile;
        break;
    case RecordState::TooLarge:
        entry.damage = EntryDamage::RecordTooLarge;
        break;
    case RecordState::Unreadable:
        entry.damage = EntryDamage::RecordUnreadable;
        break;
    case RecordState::Read:
        // A record without a size proves nothing and is let through. Otherwise any difference
        // counts, longer or shorter: 4096 bytes against a recorded 5000 is a ShortCopy.
        if (entry.record.record.size && entry_size != entry.record.record.size)
            entry.damage = EntryDamage::ShortCopy;
        break;
    // A missing record alone is no damage.
    case RecordState::Absent:
        break;
    }
    return entry;
}

}  // namespace tolvane
