/*
 * Restores and deletes quarantined files, hands files over for quarantine, and converts the record
 * kept beside an entry to and from bytes. A restore checks the entry's name, inspects the entry,
 * works out a free target, moves the file there, puts its mode back and removes the record last.
 * Moves are renames that refuse an existing target and turn into copy and remove across file
 * systems. Former paths are handled as raw bytes, since they need not be valid text. Restoring and
 * deleting wait for the start-up work, then hold one mutex until they return.
 */
#include "scanner/quarantine_store.h"

#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_entry.h"
#include "scanner/scan_output.h"
#include "utils/atomic_file.h"
#include "utils/fs_path.h"
#include "utils/private_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {

// An entry and its record share the stem before these suffixes: report.pdf.quarantine goes with
// report.pdf.meta.
const QString kEntrySuffix = QStringLiteral(".quarantine");
const QString kMetaSuffix = QStringLiteral(".meta");

// Something stands at the path: a file, a directory, or a link (even a dangling one).
bool entry_exists(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well.
    return info.exists() || info.isSymLink();
}

// Copy for a move across file systems: content, permission bits, access and
// modification times. The copy is synced before the caller removes the source.
// Opens the file of exactly these bytes (a text name could reach another file).
bool open_bytes(QFile &file, const QByteArray &path, bool create)
{
#ifdef Q_OS_UNIX
    // O_EXCL makes creation fail when anything already has the name, so a copy cannot overwrite.
    // Mode 0600 keeps the unfinished content private until the source's permissions are applied.
    const int fd = create ? ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                          : ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // AutoCloseHandle gives the descriptor to the QFile; only when this open fails is it still
    // ours to close.
    if (file.open(fd, create ? QIODevice::WriteOnly : QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
#else
    file.setFileName(QString::fromUtf8(path));
    return file.open(create ? QIODevice::WriteOnly | QIODevice::NewOnly : QIODevice::ReadOnly);
#endif
}

// A failed ::open leaves the QFile's error() at NoError, and the reason is in errno. Call this
// straight after the failed open_bytes, before another call changes errno.
QString open_error(QFile &file)
{
    return file.error() != QFileDevice::NoError ? file.errorString() : errno_text(errno);
}

bool remove_bytes(const QByteArray &path, QString *why)
{
    std::error_code ec;
    // remove() answers false without an error code when nothing stands at the path. That counts as
    // a failure too, so true means this call removed something.
    if (std::filesystem::remove(fs_path(path), ec) && !ec)
        return true;
    *why = ec ? QString::fromStdString(ec.message()) : QStringLiteral("no such file");
    return false;
}

// Answers an empty text on success. The content is written and flushed first, then come the
// permissions, then the times, because a later write would change the modification time again.
QString copy_file_keeping_attributes(const QByteArray &from_bytes, const QByteArray &to_bytes)
{
    const QString from = display_path(from_bytes);
    const QString to = display_path(to_bytes);
    QFile in;
    if (!open_bytes(in, from_bytes, false))
        return QStringLiteral("cannot read %1: %2").arg(from, open_error(in));
    QFile out;
    if (!open_bytes(out, to_bytes, true))
        return QStringLiteral("cannot create %1: %2").arg(to, open_error(out));

    // Used only once `out` has been created here, so it cannot remove a file that was already at
    // the target. The message is built before close() runs, while the QFile still holds its error.
    auto fail = [&](const QString &why) {
        out.close();
        QString ignored;
        remove_bytes(to_bytes, &ignored);
        return why;
    };

    QByteArray chunk;
    while (!in.atEnd()) {
        // At most 1 MiB is held at a time, whatever the file's size: 2.5 MiB is copied as 1, 1 and
        // 0.5.
        chunk = in.read(1 << 20);
        // An empty chunk would pass the size check below, as zero bytes written of zero, so a read
        // error has to be caught here.
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            return fail(QStringLiteral("cannot read %1: %2").arg(from, in.errorString()));
        if (out.write(chunk) != chunk.size())
            return fail(QStringLiteral("cannot write %1: %2").arg(to, out.errorString()));
    }
    // QFile buffers writes. Unflushed bytes could reach the file after its times are set, and a
    // full disk could go unnoticed until close().
    if (!out.flush())
        return fail(QStringLiteral("cannot write %1: %2").arg(to, out.errorString()));

    std::error_code ec;
    const auto perms = std::filesystem::status(fs_path(from_bytes), ec).permissions();
    // One error code serves both calls: a failure to read the permissions or to set them ends in
    // the check below.
    if (!ec)
        std::filesystem::permissions(fs_path(to_bytes), perms, std::filesystem::perm_options::replace, ec);
    if (ec)
        return fail(
            QStringLiteral("cannot copy the permissions of %1: %2").arg(from, QString::fromStdString(ec.message())));

    const QDateTime accessed = in.fileTime(QFileDevice::FileAccessTime);
    const QDateTime modified = in.fileTime(QFileDevice::FileModificationTime);
    if (!out.setFileTime(modified, QFileDevice::FileModificationTime)
        || (accessed.isValid() && !out.setFileTime(accessed, QFileDevice::FileAccessTime)))
        return fail(QStringLiteral("cannot copy the times of %1: %2").arg(from, out.errorString()));
#ifdef Q_OS_UNIX
    // Until this returns the bytes may be only in the system's cache, and a power cut after the
    // source is gone could lose them.
    if (::fsync(out.handle()) != 0)
        return fail(QStringLiteral("cannot write %1: %2").arg(to, errno_text(errno)));
#endif
    out.close();
    return {};
}

// The source is touched only after the copy has fully succeeded, so an error from the copy leaves
// it in place.
QString copy_then_remove(const QByteArray &from, const QByteArray &to)
{
    const QString copy_error = copy_file_keeping_attributes(from, to);
    if (!copy_error.isEmpty())
        return copy_error;
    QString why;
    if (!remove_bytes(from, &why)) {
        // Keep exactly one copy: the original, where it was.
        QString ignored;
        remove_bytes(to, &ignored);
        return QStringLiteral("cannot remove %1 after copying it: %2").arg(display_path(from), why);
    }
    return {};
}

// Something stands at the path: a file, a directory, or a link (even a dangling one).
bool entry_exists(const QByteArray &path)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present. A lookup that
    // fails counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), ec));
}

// Gives a restored file the mode it had before the quarantine.
QString put_mode_back(const QByteArray &path, uint mode)
{
#ifdef Q_OS_UNIX
    if (chmod_without_following(AT_FDCWD, path.constData(), mode) != 0)
        return errno_text(errno);
#else
    Q_UNUSED(path);
    Q_UNUSED(mode);
#endif
    return {};
}

// These prefixes are part of the stored format. With a changed prefix, members already written
// would be read as unknown ones: kept, but no longer used.
const QByteArray kModeMember = QByteArrayLiteral("mode=");
const QByteArray kSizeMember = QByteArrayLiteral("size=");

}  // namespace

// Makes a quarantined file the user's alone (0600) and answers its mode before; nothing
// for what is not a plain file, which keeps its mode.
std::optional<uint> seal_quarantined_file(const QByteArray &path, QString *why)
{
#ifdef Q_OS_UNIX
    struct stat st = {};
    // lstat does not follow links, so a link is judged as a link and fails the plain-file test
    // below.
    if (::lstat(path.constData(), &st) != 0) {
        *why = errno_text(errno);
        return std::nullopt;
    }
    // `why` stays untouched here, which tells this case from a failed lstat.
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    const uint mode = st.st_mode & 07777;
    if (mode != 0600 && chmod_without_following(AT_FDCWD, path.constData(), 0600) != 0)
        *why = errno_text(errno);
    // The former mode is answered even if the chmod failed, so a caller has to look at `why` as
    // well as at the result.
    return mode;
#else
    Q_UNUSED(path);
    Q_UNUSED(why);
    return std::nullopt;
#endif
}

// A path /home/u/a.pdf with mode 0644 and size 1234 becomes "/home/u/a.pdf", NUL, "mode=0644",
// NUL, "size=1234". Unset members are left out, and unknown ones follow at the end.
QByteArray QuarantineRecord::to_bytes() const
{
    QByteArray bytes = path.bytes();
    if (mode)
        bytes += '\0' + kModeMember + QByteArray::number(*mode & 07777, 8).rightJustified(4, '0');
    if (size)
        bytes += '\0' + kSizeMember + QByteArray::number(*size);
    for (const QByteArray &member : other_members)
        bytes += '\0' + member;
    return bytes;
}

// Never fails: a mode or size that does not parse or is out of range is dropped and stays unset.
// If a member occurs twice, the last valid one counts.
QuarantineRecord QuarantineRecord::from_bytes(const QByteArray &bytes)
{
    QuarantineRecord record;
    const QList<QByteArray> members = bytes.split('\0');
    record.path = FilePath(members.value(0));
    // Members not known here are kept as they are, so a later version's record still
    // restores, and a rewrite loses nothing of it.
    for (const QByteArray &member : members.mid(1)) {
        bool ok = false;
        if (member.startsWith(kModeMember)) {
            // Read as octal, matching to_bytes: "0644" gives 420 decimal, while "0698" is not
            // octal and is ignored.
            const uint mode = member.mid(kModeMember.size()).toUInt(&ok, 8);
            if (ok && mode <= 07777)
                record.mode = mode;
        } else if (member.startsWith(kSizeMember)) {
            const qint64 size = member.mid(kSizeMember.size()).toLongLong(&ok);
            if (ok && size >= 0)
                record.size = size;
        } else if (!member.isEmpty()) {
            record.other_members << member;
        }
    }
    return record;
}

QString move_file_no_replace(const QString &from, const QString &to)
{
    return move_path_no_replace(path_bytes(from), path_bytes(to));
}

QString move_path_no_replace(const QByteArray &src, const QByteArray &dst)
{
    const QString from = display_path(src);
    const QString to = display_path(dst);
#ifdef Q_OS_LINUX
    // The kernel checks and renames in one step, so nothing can appear at the target in between.
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return {};
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == EXDEV)
        return copy_then_remove(src, dst);
    if (error == EEXIST)
        return QStringLiteral("%1 already exists").arg(to);
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return QStringLiteral("cannot move %1 to %2: %3").arg(from, to, errno_text(error));
        // The file system cannot rename without replacing: check, then rename.
#endif
    // std::filesystem::rename may replace an existing file, so on this path the check is what
    // upholds the no-replace rule.
    if (entry_exists(dst))
        return QStringLiteral("%1 already exists").arg(to);
    std::error_code ec;
    std::filesystem::rename(fs_path(src), fs_path(dst), ec);
    if (!ec)
        return {};
    // The copy keeps the rule as well, because it creates its target exclusively.
    if (ec == std::errc::cross_device_link)
        return copy_then_remove(src, dst);
    return QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromStdString(ec.message()));
}

QString QuarantineStore::numbered_name(const QString &name, int k)
{
    return QString::fromUtf8(numbered_name(name.toUtf8(), k));
}

QByteArray QuarantineStore::numbered_name(const QByteArray &name, int k)
{
    if (k == 0)
        return name;
    // The last extension, not counting leading dots: ".bashrc" has none.
    qsizetype leading = 0;
    // For ".bashrc" this gives leading = 1 and the last dot is at 0, so there is no extension and
    // k = 2 yields ".bashrc_2". ".config.json" has its last dot at 7, and k = 1 yields
    // ".config_1.json".
    while (leading < name.size() && name[leading] == QLatin1Char('.'))
        ++leading;
    const qsizetype dot = name.lastIndexOf('.');
    const bool has_ext = dot >= leading;
    const QByteArray base = has_ext ? name.left(dot) : name;
    const QByteArray ext = has_ext ? name.mid(dot) : QByteArray();
    return base + '_' + QByteArray::number(k) + ext;
}

// The limit is counted in UTF-8 bytes, not characters, so a name in a non-Latin script reaches it
// with fewer characters.
QString QuarantineStore::fitted_name(const QString &name, int k, const QString &suffix, const QByteArray &unique)
{
    const QByteArray whole = numbered_name(name.toUtf8(), k) + suffix.toUtf8();
    if (whole.size() <= kMaxNameBytes)
        return QString::fromUtf8(whole);
    // Too long for the file system: a recognisable start, a short part that tells
    // entries apart, the counter and the extension.
    const QByteArray bytes = name.toUtf8();
    const qsizetype dot = bytes.lastIndexOf('.');
    QByteArray ext = dot > 0 ? bytes.mid(dot) : QByteArray();
    // A very long "extension" is more likely part of the name, and keeping it would use up the
    // room for the start.
    if (ext.size() > 32)
        ext.clear();
    // The same `unique` gives the same eight hex digits, so long names with an equal start but
    // different paths get different tags. Without `unique`, the name itself is hashed.
    const QByteArray tag = QByteArray("~")
        + QCryptographicHash::hash(unique.isEmpty() ? bytes : unique, QCryptographicHash::Sha256).toHex().left(8)
        + (k > 0 ? '_' + QByteArray::number(k) : QByteArray());
    // With suffix ".quarantine" (11 bytes), extension ".pdf" (4) and k = 0 (tag of 9), 255 - 9 - 4
    // - 11 leaves 231 bytes for the start.
    const qsizetype room = kMaxNameBytes - tag.size() - ext.size() - suffix.toUtf8().size();
    // Cut at a character boundary, so the name stays UTF-8.
    const QString start = QString::fromUtf8(bytes.left(std::max<qsizetype>(room, 0)));
    QByteArray head = start.toUtf8();
    // A character cut in half decodes to a replacement character, so `head` no longer matches the
    // start of `bytes`; dropping units from the end goes on until it does.
    while (!head.isEmpty() && (head.size() > room || !bytes.startsWith(head)))
        head = QString::fromUtf8(head).chopped(1).toUtf8();
    return QString::fromUtf8(head + tag + ext + suffix.toUtf8());
}

QString QuarantineStore::first_free_name(
    const QString &name, const QString &suffix, const std::function<bool(const QString &)> &taken)
{
    // There is no upper bound: `taken` has to answer false for some k, or the loop does not end.
    for (int k = 0;; ++k) {
        const QString candidate = numbered_name(name, k) + suffix;
        if (!taken(candidate))
            return candidate;
    }
}

// Refusing separators and NUL keeps a name from the caller inside the quarantine folder. Check it
// before building a path from the name.
bool QuarantineStore::is_entry_name(const QString &entry_name)
{
    return entry_name.size() > kEntrySuffix.size() && entry_name.endsWith(kEntrySuffix)
        && !entry_name.contains(QLatin1Char('/')) && !entry_name.contains(QLatin1Char('\\'))
        && !entry_name.contains(QChar(0)) && entry_name != QLatin1String("..");
}

QString QuarantineStore::metadata_name(const QString &entry_name)
{
    const qsizetype dot = entry_name.lastIndexOf(QLatin1Char('.'));
    return (dot > 0 ? entry_name.left(dot) : entry_name) + kMetaSuffix;
}

QString QuarantineStore::download_dir() const
{
    if (_platform.is_windows())
        return _platform.join(_platform.env(QStringLiteral("USERPROFILE")), QStringLiteral("Downloads"));
    return _platform.join(_platform.home_dir, QStringLiteral("Downloads"));
}

QString QuarantineStore::_entry_path(const QString &name) const
{
    // QDir::filePath returns an absolute name unchanged, ignoring the folder, so callers check
    // is_entry_name first.
    return QDir(_dir).filePath(name);
}

QString QuarantineStore::_normalised(const QString &path) const
{
    return normalised_path(path, _platform.is_windows());
}

QString QuarantineStore::_file_name(const QString &path) const
{
    const QString p = _normalised(path);
    const QChar sep = _platform.is_windows() ? QLatin1Char('\\') : QLatin1Char('/');
    return p.mid(p.lastIndexOf(sep) + 1);
}

QString QuarantineStore::_parent(const QString &path) const
{
    const QString p = _normalised(path);
    const QChar sep = _platform.is_windows() ? QLatin1Char('\\') : QLatin1Char('/');
    const qsizetype cut = p.lastIndexOf(sep);
    if (cut < 0)
        return QStringLiteral(".");
    // The root keeps its separator: "/a" gives "/", while "/a/b" gives "/a".
    return cut == 0 ? p.left(1) : p.left(cut);
}

bool QuarantineStore::quarantine_file(const QString &file_path)
{
    return quarantine_path(FilePath::from_text(_normalised(file_path)));
}

bool QuarantineStore::quarantine_path(const FilePath &file_path)
{
    if (file_path.isEmpty())
        return false;
    // What stands at the name now is the file acted on; the same rules hold as for a
    // file a scan read.
    const ScannedFile file = ScannedFile::open(file_path.bytes());
    if (!file.is_open()) {
        // A missing file is answered with false but not logged; other reasons are.
        if (file.failure() != OpenFailure::Missing)
            qCCritical(tolvane_log).noquote()
                << QStringLiteral("Failed to quarantine file: %1 is not a plain file reached without links: %2")
                       .arg(file_path.display(), file.error());
        return false;
    }
    // Changed and Failed both become false here; call quarantine_scanned to tell them apart.
    return quarantine_scanned(file) == QuarantineOutcome::Moved;
}

bool QuarantineStore::delete_file(const QString &file_path)
{
    return delete_path(FilePath::from_text(file_path));
}

bool QuarantineStore::delete_path(const FilePath &file_path)
{
    wait_until_tidy();
    std::lock_guard lock(_mutex);
    if (file_path.isEmpty() || !entry_exists(file_path.bytes()))
        return false;
    const QString shown = file_path.display();
    std::error_code ec;
    // std::filesystem::remove would delete an empty directory, so directories are refused first. A
    // link to a directory is not one here, and the link itself is removed.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(file_path.fs(), ec))) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to delete file: %1 is a directory").arg(shown);
        return false;
    }
    QString why;
    if (!remove_bytes(file_path.bytes(), &why)) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to delete file: %1: %2").arg(shown, why);
        return false;
    }
    return true;
}

bool QuarantineStore::restore_from_quarantine(const QString &entry_name)
{
    return restore(entry_name).ok;
}

// Only picks the path and moves nothing. The callers hold _mutex.
QByteArray QuarantineStore::_restore_target(
    const QString &entry, const QString &meta, QString *error, std::optional<uint> *mode) const
{
    // The record's path is the exact path, bytes that need not be text: taken as it
    // stands, since a name may begin or end with white space or a line break.
    QByteArray destination;
    // An absent record leads to the download folder, but one that exists and cannot be read stops
    // the restore, since its path would be silently lost.
    const RecordRead read = read_quarantine_record(path_bytes(meta));
    if (read.state == RecordState::Read) {
        destination = read.record.path.bytes();
        if (mode)
            *mode = read.record.mode;
    } else if (read.state != RecordState::Absent) {
        *error = QStringLiteral("cannot read %1: %2").arg(meta, read.error);
        return {};
    }
    // A relative path would land wherever the program happens to run.
    if (!destination.isEmpty() && !_platform.is_absolute(display_path(destination))) {
        qCWarning(tolvane_log).noquote() << QStringLiteral(
            "Quarantine record %1 names no absolute path; restoring to the download folder")
                                                .arg(meta);
        // Only the path is discarded; a mode read from the same record is still handed back.
        destination.clear();
    }
    if (destination.isEmpty()) {
        // No (usable) record of where it came from: the download folder.
        destination = path_bytes(_platform.join(download_dir(), _file_name(entry).remove(kEntrySuffix)));
    }

    QByteArray target = destination;
    if (entry_exists(target)) {
        // Never replace what stands there now: the first free name beside it.
        const qsizetype cut = std::max(
            destination.lastIndexOf('/'), _platform.is_windows() ? destination.lastIndexOf('\\') : qsizetype(-1));
        // For "/home/u/a.pdf" the cut is at 7, giving "/home/u/" and "a.pdf". A backslash
        // separates only on Windows; elsewhere it may be part of a name.
        const QByteArray folder = destination.left(cut + 1);
        const QByteArray name = destination.mid(cut + 1);
        // Counts from the original name each time, so a second clash gives a_2.pdf, not a_1_2.pdf.
        for (int k = 1; entry_exists(target); ++k)
            target = folder + numbered_name(name, k);
    }
    if (target != destination) {
        qCWarning(tolvane_log).noquote() << QStringLiteral("Restoring %1 to %2, because %3 already exists")
                                                .arg(entry, display_path(target), display_path(destination));
    }
    return target;
}

// The answer holds only for this moment: restore() works the target out again. An unreadable
// record also gives an empty path, its error dropped.
FilePath QuarantineStore::restore_destination(const QString &entry_name)
{
    wait_until_tidy();
    std::lock_guard lock(_mutex);
    if (!is_entry_name(entry_name))
        return {};
    QString error;
    return FilePath(_restore_target(_entry_path(entry_name), _entry_path(metadata_name(entry_name)), &error));
}

RestoreOutcome QuarantineStore::restore(const QString &entry_name)
{
    wait_until_tidy();
    std::lock_guard lock(_mutex);
    RestoreOutcome outcome;
    auto fail = [&outcome](const QString &why) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to restore file: ") + why;
        outcome.error = why;
        return outcome;
    };
    if (!is_entry_name(entry_name))
        return fail(QStringLiteral("not a quarantine entry: %1").arg(entry_name));
    const QString entry = _entry_path(entry_name);
    if (!entry_exists(entry)) {
        // Unlike the failures that go through fail(), a missing entry is not logged.
        outcome.error = QStringLiteral("no such quarantine entry: %1").arg(entry_name);
        return outcome;
    }

    // Only the file that was quarantined goes back, whole: not a pipe or a link put in
    // its place, nor a copy cut short.
    const QuarantineEntry inspected = inspect_quarantine_entry(_dir, entry_name);
    if (inspected.damaged()) {
        outcome.damaged = true;
        return fail(inspected.damage_text());
    }
    const QString meta = _entry_path(metadata_name(entry_name));
    const bool has_meta = entry_exists(meta);
    QString read_error;
    std::optional<uint> mode;
    // _mutex is not recursive, so restore_destination(), which locks it, must not be called from
    // here.
    const QByteArray target = _restore_target(entry, meta, &read_error, &mode);
    if (target.isEmpty())
        return fail(read_error);
    // Set before the move, so a caller learns the intended path even when the move fails.
    outcome.destination = FilePath(target);
    const QString move_error = _move_out(path_bytes(entry), target);
    if (!move_error.isEmpty())
        return fail(move_error);
    // The file is back either way; only its mode stays private if this fails.
    if (mode) {
        // Done after the move, so the mode is widened only at the target, not in the quarantine.
        if (const QString why = put_mode_back(target, *mode); !why.isEmpty())
            qCWarning(tolvane_log).noquote()
                << QStringLiteral("Restored %1 without its former mode: %2").arg(display_path(target), why);
    }

    // The record goes last: if the move fails, it is still there for another try. If only this
    // removal fails, ok stays false although the file is back, and the message says so.
    if (has_meta && !QFile::remove(meta))
        return fail(QStringLiteral("restored to %1, but cannot remove %2").arg(target, meta));
    outcome.ok = true;
    return outcome;
}

bool QuarantineStore::delete_from_quarantine(const QString &entry_name)
{
    wait_until_tidy();
    std::lock_guard lock(_mutex);
    auto fail = [](const QString &why) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to delete file: ") + why;
        return false;
    };
    if (!is_entry_name(entry_name))
        return fail(QStringLiteral("not a quarantine entry: %1").arg(entry_name));
    const QString entry = _entry_path(entry_name);
    if (!entry_exists(entry))
        return false;
    QFile file(entry);
    // The file goes before its record, so if it cannot be removed, the entry can still be restored
    // to its former path.
    if (!file.remove())
        return fail(QStringLiteral("%1: %2").arg(entry, file.errorString()));
    const QString meta = _entry_path(metadata_name(entry_name));
    // An entry without a record is fine. If the record cannot be removed the answer is false,
    // though the file itself is gone.
    if (entry_exists(meta) && !QFile::remove(meta))
        return fail(QStringLiteral("cannot remove %1").arg(meta));
    return true;
}

}  // namespace tolvane
