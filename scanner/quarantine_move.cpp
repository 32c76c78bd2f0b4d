// Moving a scanned file into the quarantine and back by descriptors: the folder of
// the file is reached without links, and only the file that was scanned is moved.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_store.h"
#include "utils/atomic_file.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {

const QString kEntrySuffix = QStringLiteral(".quarantine");

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

#ifdef Q_OS_UNIX

bool exists_at(int dir_fd, const QByteArray &name)
{
    struct stat st { };
    return ::fstatat(dir_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int rename_no_replace(int from_dir, const QByteArray &from, int to_dir, const QByteArray &to)
{
#ifdef Q_OS_LINUX
    if (::renameat2(from_dir, from.constData(), to_dir, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
#endif
    // The file system cannot rename without replacing: check, then rename.
    if (exists_at(to_dir, to))
        return EEXIST;
    return ::renameat(from_dir, from.constData(), to_dir, to.constData()) == 0 ? 0 : errno;
}

// Puts `from` back as `to`, or beside it under the first free numbered name when
// something took the name meanwhile. Returns the name used, or nothing.
std::optional<QByteArray> put_back(int from_dir, const QByteArray &from, int to_dir, const QByteArray &to)
{
    for (int k = 0; k < 1000; ++k) {
        const QByteArray name = QuarantineStore::numbered_name(to, k);
        const int error = rename_no_replace(from_dir, from, to_dir, name);
        if (error == 0)
            return name;
        if (error != EEXIST)
            break;
    }
    return std::nullopt;
}

// Writes the content of `in_fd` (from its start), its permission bits and times to a
// new entry `name` in `dir_fd`, synced. Returns the failure, or an empty text.
QString copy_descriptor(int in_fd, int dir_fd, const QByteArray &name, const QString &shown_to)
{
    struct stat st { };
    if (::fstat(in_fd, &st) != 0)
        return QStringLiteral("cannot read the scanned file: %1").arg(errno_text(errno));
    const int out = ::openat(dir_fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return QStringLiteral("cannot create %1: %2").arg(shown_to, errno_text(errno));
    auto fail = [&](const QString &why) {
        ::close(out);
        ::unlinkat(dir_fd, name.constData(), 0);
        return why;
    };
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(in_fd, chunk.data(), size_t(chunk.size()), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(QStringLiteral("cannot read the scanned file: %1").arg(errno_text(errno)));
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, chunk.constData() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return fail(QStringLiteral("cannot write %1: %2").arg(shown_to, errno_text(errno)));
            done += put;
        }
        offset += got;
    }
    const struct timespec times[2] = { st.st_atim, st.st_mtim };
    if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0)
        return fail(QStringLiteral("cannot copy the attributes to %1: %2").arg(shown_to, errno_text(errno)));
    if (::fsync(out) != 0)
        return fail(QStringLiteral("cannot write %1: %2").arg(shown_to, errno_text(errno)));
    if (::close(out) != 0) {
        ::unlinkat(dir_fd, name.constData(), 0);
        return QStringLiteral("cannot write %1: %2").arg(shown_to, errno_text(errno));
    }
    return {};
}

QByteArray hold_name()
{
    return QByteArrayLiteral(".tolvane-moving-") + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

#endif

}  // namespace

QuarantineOutcome QuarantineStore::quarantine_scanned(const ScannedFile &file)
{
    std::lock_guard lock(_mutex);
    const QByteArray &path = file.path();
    const QString shown = display_path(path);
    auto fail = [](const QString &why) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to quarantine file: ") + why;
        return QuarantineOutcome::Failed;
    };
    auto changed = [&shown](const QString &why) {
        qCWarning(tolvane_log).noquote() << QStringLiteral(
            "Not quarantined, left in place: %1 changed while it was being moved (%2)")
                                                .arg(shown, why);
        return QuarantineOutcome::Changed;
    };
    if (!file.is_open() || !file.identity().valid)
        return fail(QStringLiteral("%1 is not open: %2").arg(shown, file.error()));
#ifdef Q_OS_UNIX
    const qsizetype cut = path.lastIndexOf('/');
    const QByteArray name = path.mid(cut + 1);
    const UniqueFd parent = open_folder_no_links(cut <= 0 ? QByteArray("/") : path.left(cut));
    if (!parent.is_open()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return changed(QStringLiteral("a link stands on the way to it"));
        return fail(QStringLiteral("cannot open the folder of %1: %2").arg(shown, errno_text(error)));
    }
    const FileIdentity there = identity_at(parent.get(), name);
    if (!there.valid)
        return fail(QStringLiteral("%1: %2").arg(shown, errno_text(errno)));
    if (there != file.identity())
        return changed(QStringLiteral("another file stands at its name"));

    const QByteArray store_path = path_bytes(_dir);
    const UniqueFd store(::open(store_path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!store.is_open())
        return fail(QStringLiteral("cannot open %1: %2").arg(_dir, errno_text(errno)));
    // The entry's name is shown and handled as text, so it is the name made UTF-8 and
    // short enough; the record keeps the exact path.
    QString entry;
    for (int k = 0;; ++k) {
        entry = fitted_name(display_path(name), k, kEntrySuffix, path);
        if (!exists_at(store.get(), path_bytes(entry)))
            break;
    }
    const QByteArray entry_name = path_bytes(entry);
    const QString shown_entry = _entry_path(entry);

    const int error = rename_no_replace(parent.get(), name, store.get(), entry_name);
    if (error == 0) {
        // Renamed by name: what went may have replaced the scanned file a moment before.
        if (identity_at(store.get(), entry_name) != file.identity()) {
            if (!put_back(store.get(), entry_name, parent.get(), name))
                qCCritical(tolvane_log).noquote()
                    << QStringLiteral("Cannot put %1 back; it is in %2").arg(shown, shown_entry);
            return changed(QStringLiteral("another file took its place as it was moved"));
        }
    } else if (error == EXDEV) {
        // Another file system: the copy is written from what was scanned; the original
        // is removed only once it is known to be still that file, held under a private
        // name beside it so that nothing else can be at the name that is removed.
        const QString copy_error = copy_descriptor(file.fd(), store.get(), entry_name, shown_entry);
        if (!copy_error.isEmpty())
            return fail(copy_error);
        const QByteArray hold = hold_name();
        const int held = rename_no_replace(parent.get(), name, parent.get(), hold);
        if (held != 0) {
            ::unlinkat(store.get(), entry_name.constData(), 0);
            return fail(QStringLiteral("cannot remove %1 after copying it: %2").arg(shown, errno_text(held)));
        }
        if (identity_at(parent.get(), hold) != file.identity()) {
            put_back(parent.get(), hold, parent.get(), name);
            ::unlinkat(store.get(), entry_name.constData(), 0);
            return changed(QStringLiteral("another file took its place as it was moved"));
        }
        if (::unlinkat(parent.get(), hold.constData(), 0) != 0) {
            const int unlink_error = errno;
            put_back(parent.get(), hold, parent.get(), name);
            ::unlinkat(store.get(), entry_name.constData(), 0);
            return fail(QStringLiteral("cannot remove %1 after copying it: %2").arg(shown, errno_text(unlink_error)));
        }
    } else {
        return fail(QStringLiteral("cannot move %1 to %2: %3").arg(shown, shown_entry, errno_text(error)));
    }
#else
    const QString shown_entry = [&] {
        QString entry;
        for (int k = 0;; ++k) {
            entry = fitted_name(_file_name(shown), k, kEntrySuffix, path);
            if (!QFileInfo::exists(_entry_path(entry)))
                return entry;
        }
    }();
    const QString move_error = move_path_no_replace(path, path_bytes(_entry_path(shown_entry)));
    if (!move_error.isEmpty())
        return fail(move_error);
    const QString entry = shown_entry;
#endif
    // After the move the entry stays even if this write fails; a restore then falls
    // back to the download folder.
    // Whatever the file allowed before, in the quarantine it is the user's alone; the
    // record keeps its mode for the restore.
    QuarantineRecord record { FilePath(path), {} };
    QString seal_error;
    record.mode = seal_quarantined_file(path_bytes(_entry_path(entry)), &seal_error);
    if (!seal_error.isEmpty())
        qCWarning(tolvane_log).noquote()
            << QStringLiteral("Quarantine entry %1 keeps its mode: %2").arg(entry, seal_error);
    const WriteStatus written = write_file_atomically(_entry_path(metadata_name(entry)), record.to_bytes());
    if (!written)
        return fail(written.error);
    return QuarantineOutcome::Moved;
}

QString QuarantineStore::_move_out(const QByteArray &entry, const QByteArray &target) const
{
#ifdef Q_OS_UNIX
    const qsizetype cut = target.lastIndexOf('/');
    const QByteArray folder = cut <= 0 ? QByteArray("/") : target.left(cut);
    const QByteArray name = target.mid(cut + 1);
    const UniqueFd parent = open_folder_no_links(folder);
    if (!parent.is_open()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return QStringLiteral("the folder %1 is reached through a link").arg(display_path(folder));
        return QStringLiteral("cannot open the folder %1: %2").arg(display_path(folder), errno_text(error));
    }
    const int error = rename_no_replace(AT_FDCWD, entry, parent.get(), name);
    if (error == 0)
        return {};
    if (error == EEXIST)
        return QStringLiteral("%1 already exists").arg(display_path(target));
    if (error != EXDEV)
        return QStringLiteral("cannot move %1 to %2: %3")
            .arg(display_path(entry), display_path(target), errno_text(error));
    const UniqueFd in(::open(entry.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.is_open())
        return QStringLiteral("cannot read %1: %2").arg(display_path(entry), errno_text(errno));
    const QString copy_error = copy_descriptor(in.get(), parent.get(), name, display_path(target));
    if (!copy_error.isEmpty())
        return copy_error;
    if (::unlink(entry.constData()) != 0) {
        // Keep exactly one copy: the entry, where it was.
        const int unlink_error = errno;
        ::unlinkat(parent.get(), name.constData(), 0);
        return QStringLiteral("cannot remove %1 after copying it: %2")
            .arg(display_path(entry), errno_text(unlink_error));
    }
    return {};
#else
    return move_path_no_replace(entry, target);
#endif
}

}  // namespace tolvane
