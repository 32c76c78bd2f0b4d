// Moving a scanned file into the quarantine and back by descriptors: the folder of
// the file is reached without links, and only the file that was scanned is moved.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_entry.h"
#include "scanner/quarantine_store.h"
#include "utils/atomic_file.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {

const QString kEntrySuffix = QStringLiteral(".quarantine");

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

// Copies as copy_descriptor does, but under a temporary name beside `name` until the
// copy is whole and synced, then renamed into place and the folder synced: a crash at
// any moment leaves no file at `name` or the whole one, never a part that passes for it.
QString copy_into_place(int in_fd, int dir_fd, const QByteArray &name, const QString &shown_to)
{
    const QByteArray temporary = kCopyingPrefix + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    if (const QString error = copy_descriptor(in_fd, dir_fd, temporary, shown_to); !error.isEmpty())
        return error;
    if (const int error = rename_no_replace(dir_fd, temporary, dir_fd, name); error != 0) {
        ::unlinkat(dir_fd, temporary.constData(), 0);
        return error == EEXIST ? QStringLiteral("%1 already exists").arg(shown_to)
                               : QStringLiteral("cannot write %1: %2").arg(shown_to, errno_text(error));
    }
    // The folder may be held by a descriptor that cannot be synced (O_PATH).
    const UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open() || ::fsync(folder.get()) != 0) {
        const int error = errno;
        ::unlinkat(dir_fd, name.constData(), 0);
        return QStringLiteral("cannot write %1: %2").arg(shown_to, errno_text(error));
    }
    return {};
}

#endif

}  // namespace

QuarantineOutcome QuarantineStore::quarantine_scanned(const ScannedFile &file)
{
    return quarantine_scanned(std::vector<const ScannedFile *> { &file }).front();
}

#ifdef Q_OS_UNIX
namespace {

// One file of a group on its way into the quarantine.
struct PendingMove {
    size_t index = 0;  // in the group
    UniqueFd parent;  // the folder the file stands in, reached without links
    QByteArray name;  // its name there
    QByteArray entry_name;  // in the quarantine
    QByteArray record_name;
    UniqueFd record;
};

// Writes all of `bytes` to `fd`; false with errno set otherwise.
bool write_all(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        done += put;
    }
    return true;
}

// Syncs that wait at the same time share the device's cache flushes, where one after
// another each pays for its own: the descriptors are synced a few at a time. Helpers
// start only once the first sync had to wait; where syncs cost nothing (tmpfs) they
// would cost more than they save. Answers each sync's errno (0 for done).
std::vector<int> sync_together(const std::vector<int> &fds)
{
    constexpr size_t kSyncThreads = 16;
    constexpr std::chrono::microseconds kWaited { 500 };
    std::vector<int> errors(fds.size(), 0);
    std::atomic<size_t> next { 0 };
    auto work = [&] {
        for (size_t i; (i = next++) < fds.size();)
            errors[i] = ::fsync(fds[i]) == 0 ? 0 : errno;
    };
    if (fds.empty())
        return errors;
    const auto begin = std::chrono::steady_clock::now();
    errors[0] = ::fsync(fds[0]) == 0 ? 0 : errno;
    next = 1;
    std::vector<std::thread> helpers;
    if (std::chrono::steady_clock::now() - begin >= kWaited) {
        for (size_t k = 1; k < std::min(fds.size() - 1, kSyncThreads); ++k) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error &) {
                break;  // fewer helpers: this thread syncs the rest
            }
        }
    }
    work();
    for (std::thread &helper : helpers)
        helper.join();
    return errors;
}

}  // namespace
#endif

std::vector<QuarantineOutcome> QuarantineStore::quarantine_scanned(const std::vector<const ScannedFile *> &files)
{
    wait_until_tidy();
    std::lock_guard lock(_mutex);
    std::vector<QuarantineOutcome> outcomes(files.size(), QuarantineOutcome::Failed);
    auto fail = [](const QString &why) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to quarantine file: ") + why;
        return QuarantineOutcome::Failed;
    };
    auto changed = [](const QString &shown, const QString &why) {
        qCWarning(tolvane_log).noquote() << QStringLiteral(
            "Not quarantined, left in place: %1 changed while it was being moved (%2)")
                                                .arg(shown, why);
        return QuarantineOutcome::Changed;
    };
#ifdef Q_OS_UNIX
    const QByteArray store_path = path_bytes(_dir);
    const UniqueFd store(::open(store_path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store.is_open()) {
        const QString why = QStringLiteral("cannot open %1: %2").arg(_dir, errno_text(errno));
        for (QuarantineOutcome &outcome : outcomes)
            outcome = fail(why);
        return outcomes;
    }
    // The disk is waited for once per group, not once per file, in an order that a crash
    // at any point leaves safe: every record is written and synced before any file
    // moves, so the quarantine never holds a file without its record (a record whose
    // file never came is no entry and shows nowhere); the moves are synced before any
    // of them is reported as done.
    std::vector<PendingMove> moves;
    QSet<QByteArray> chosen;  // names taken by this group, not yet on disk
    for (size_t i = 0; i < files.size(); ++i) {
        const ScannedFile &file = *files[i];
        const QByteArray &path = file.path().bytes();
        const QString shown = display_path(path);
        if (!file.is_open() || !file.identity().valid) {
            outcomes[i] = fail(QStringLiteral("%1 is not open: %2").arg(shown, file.error()));
            continue;
        }
        PendingMove move;
        move.index = i;
        const qsizetype cut = path.lastIndexOf('/');
        move.name = path.mid(cut + 1);
        move.parent = open_folder_no_links(cut <= 0 ? QByteArray("/") : path.left(cut));
        if (!move.parent.is_open()) {
            const int error = errno;
            outcomes[i] = error == ELOOP || error == ENOTDIR
                ? changed(shown, QStringLiteral("a link stands on the way to it"))
                : fail(QStringLiteral("cannot open the folder of %1: %2").arg(shown, errno_text(error)));
            continue;
        }
        const FileIdentity there = identity_at(move.parent.get(), move.name);
        if (!there.valid) {
            outcomes[i] = fail(QStringLiteral("%1: %2").arg(shown, errno_text(errno)));
            continue;
        }
        if (there != file.identity()) {
            outcomes[i] = changed(shown, QStringLiteral("another file stands at its name"));
            continue;
        }
        struct stat st { };
        if (::fstat(file.fd(), &st) != 0) {
            outcomes[i] = fail(QStringLiteral("cannot read %1: %2").arg(shown, errno_text(errno)));
            continue;
        }
        // The entry's name is shown and handled as text, so it is the name made UTF-8 and
        // short enough; the record keeps the exact path. A record left without its file
        // by a crash keeps its name taken.
        for (int k = 0;; ++k) {
            const QString entry = fitted_name(display_path(move.name), k, kEntrySuffix, path);
            move.entry_name = path_bytes(entry);
            move.record_name = path_bytes(metadata_name(entry));
            if (!chosen.contains(move.entry_name) && !chosen.contains(move.record_name)
                && !exists_at(store.get(), move.entry_name) && !exists_at(store.get(), move.record_name))
                break;
        }
        // Whatever the file allowed before, in the quarantine it is the user's alone; the
        // record keeps its mode for the restore.
        QuarantineRecord record;
        record.path = FilePath(path);
        record.mode = uint(st.st_mode & 07777);
        record.size = qint64(st.st_size);
        const QString shown_record = _entry_path(QString::fromUtf8(move.record_name));
        move.record.reset(::openat(
            store.get(), move.record_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!move.record.is_open()) {
            outcomes[i] = fail(QStringLiteral("cannot create %1: %2").arg(shown_record, errno_text(errno)));
            continue;
        }
        if (!write_all(move.record.get(), record.to_bytes())) {
            outcomes[i] = fail(QStringLiteral("cannot write %1: %2").arg(shown_record, errno_text(errno)));
            ::unlinkat(store.get(), move.record_name.constData(), 0);
            continue;
        }
        chosen << move.entry_name << move.record_name;
        moves.push_back(std::move(move));
    }
    std::vector<int> records;
    for (const PendingMove &move : moves)
        records.push_back(move.record.get());
    const std::vector<int> sync_errors = sync_together(records);
    std::vector<PendingMove> synced;
    for (size_t k = 0; k < moves.size(); ++k) {
        PendingMove &move = moves[k];
        if (sync_errors[k] != 0) {
            outcomes[move.index]
                = fail(QStringLiteral("cannot write %1: %2")
                           .arg(_entry_path(QString::fromUtf8(move.record_name)), errno_text(sync_errors[k])));
            ::unlinkat(store.get(), move.record_name.constData(), 0);
            continue;
        }
        move.record.reset();
        synced.push_back(std::move(move));
    }
    if (!synced.empty() && ::fsync(store.get()) != 0) {
        const QString why = QStringLiteral("cannot write %1: %2").arg(_dir, errno_text(errno));
        for (const PendingMove &move : synced) {
            outcomes[move.index] = fail(why);
            ::unlinkat(store.get(), move.record_name.constData(), 0);
        }
        return outcomes;
    }

    std::vector<size_t> moved;
    for (const PendingMove &move : synced) {
        const ScannedFile &file = *files[move.index];
        const QString shown = file.path().display();
        const QString shown_entry = _entry_path(QString::fromUtf8(move.entry_name));
        auto drop_record = [&] { ::unlinkat(store.get(), move.record_name.constData(), 0); };
        const int error = rename_no_replace(move.parent.get(), move.name, store.get(), move.entry_name);
        if (error == 0) {
            // Renamed by name: what went may have replaced the scanned file a moment before.
            if (identity_at(store.get(), move.entry_name) != file.identity()) {
                if (put_back(store.get(), move.entry_name, move.parent.get(), move.name))
                    drop_record();
                else
                    qCCritical(tolvane_log).noquote()
                        << QStringLiteral("Cannot put %1 back; it is in %2").arg(shown, shown_entry);
                outcomes[move.index] = changed(shown, QStringLiteral("another file took its place as it was moved"));
                continue;
            }
        } else if (error == EXDEV) {
            // Another file system: the copy is written from what was scanned; the original
            // is removed only once it is known to be still that file, held under a private
            // name beside it so that nothing else can be at the name that is removed.
            const QString copy_error = copy_into_place(file.fd(), store.get(), move.entry_name, shown_entry);
            if (!copy_error.isEmpty()) {
                drop_record();
                outcomes[move.index] = fail(copy_error);
                continue;
            }
            auto drop_copy = [&] {
                ::unlinkat(store.get(), move.entry_name.constData(), 0);
                drop_record();
            };
            const QByteArray hold = hold_name();
            const int held = rename_no_replace(move.parent.get(), move.name, move.parent.get(), hold);
            if (held != 0) {
                drop_copy();
                outcomes[move.index]
                    = fail(QStringLiteral("cannot remove %1 after copying it: %2").arg(shown, errno_text(held)));
                continue;
            }
            if (identity_at(move.parent.get(), hold) != file.identity()) {
                put_back(move.parent.get(), hold, move.parent.get(), move.name);
                drop_copy();
                outcomes[move.index] = changed(shown, QStringLiteral("another file took its place as it was moved"));
                continue;
            }
            if (::unlinkat(move.parent.get(), hold.constData(), 0) != 0) {
                const int unlink_error = errno;
                put_back(move.parent.get(), hold, move.parent.get(), move.name);
                drop_copy();
                outcomes[move.index] = fail(
                    QStringLiteral("cannot remove %1 after copying it: %2").arg(shown, errno_text(unlink_error)));
                continue;
            }
        } else {
            drop_record();
            outcomes[move.index]
                = fail(QStringLiteral("cannot move %1 to %2: %3").arg(shown, shown_entry, errno_text(error)));
            continue;
        }
        QString seal_error;
        seal_quarantined_file(path_bytes(shown_entry), &seal_error);
        if (!seal_error.isEmpty())
            qCWarning(tolvane_log).noquote()
                << QStringLiteral("Quarantine entry %1 keeps its mode: %2").arg(shown_entry, seal_error);
        moved.push_back(move.index);
    }
    // A move the disk lost in a crash leaves the file where it was, beside a record that
    // is no entry; the file is in the quarantine for the user either way.
    if (!moved.empty() && ::fsync(store.get()) != 0)
        qCWarning(tolvane_log).noquote()
            << QStringLiteral("Quarantine folder %1 not synced: %2").arg(_dir, errno_text(errno));
    for (const size_t index : moved)
        outcomes[index] = QuarantineOutcome::Moved;
#else
    for (size_t i = 0; i < files.size(); ++i) {
        const ScannedFile &file = *files[i];
        const QByteArray &path = file.path().bytes();
        if (!file.is_open() || !file.identity().valid) {
            outcomes[i] = fail(QStringLiteral("%1 is not open: %2").arg(display_path(path), file.error()));
            continue;
        }
        QString entry;
        for (int k = 0;; ++k) {
            entry = fitted_name(_file_name(display_path(path)), k, kEntrySuffix, path);
            if (!QFileInfo::exists(_entry_path(entry)))
                break;
        }
        const QString move_error = move_path_no_replace(path, path_bytes(_entry_path(entry)));
        if (!move_error.isEmpty()) {
            outcomes[i] = fail(move_error);
            continue;
        }
        // After the move the entry stays even if this write fails; a restore then falls
        // back to the download folder.
        const WriteStatus written = write_file_atomically(
            _entry_path(metadata_name(entry)), QuarantineRecord { FilePath(path), {}, {}, {} }.to_bytes());
        outcomes[i] = written ? QuarantineOutcome::Moved : fail(written.error);
    }
    Q_UNUSED(changed);
#endif
    return outcomes;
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
    const UniqueFd in(::open(entry.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in.is_open())
        return QStringLiteral("cannot read %1: %2").arg(display_path(entry), errno_text(errno));
    struct stat st { };
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("%1 is not a regular file").arg(display_path(entry));
    const QString copy_error = copy_into_place(in.get(), parent.get(), name, display_path(target));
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
