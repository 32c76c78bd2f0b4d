#include "scanner/quarantine_store.h"

#include "scanner/clamav_scanner.h"
#include "scanner/scan_output.h"
#include "utils/atomic_file.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {

const QString kEntrySuffix = QStringLiteral(".quarantine");
const QString kMetaSuffix = QStringLiteral(".meta");

// Something stands at the path: a file, a directory, or a link (even a dangling one).
bool entry_exists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Copy for a move across file systems: content, permission bits, access and
// modification times. The copy is synced before the caller removes the source.
QString copy_file_keeping_attributes(const QString &from, const QString &to)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(from, in.errorString());
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QStringLiteral("cannot create %1: %2").arg(to, out.errorString());

    auto fail = [&](const QString &why) {
        out.close();
        QFile::remove(to);
        return why;
    };

    QByteArray chunk;
    while (!in.atEnd()) {
        chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            return fail(QStringLiteral("cannot read %1: %2").arg(from, in.errorString()));
        if (out.write(chunk) != chunk.size())
            return fail(QStringLiteral("cannot write %1: %2").arg(to, out.errorString()));
    }
    if (!out.flush())
        return fail(QStringLiteral("cannot write %1: %2").arg(to, out.errorString()));

    std::error_code ec;
    const auto perms = std::filesystem::status(fs_path(from), ec).permissions();
    if (!ec)
        std::filesystem::permissions(fs_path(to), perms, std::filesystem::perm_options::replace, ec);
    if (ec)
        return fail(
            QStringLiteral("cannot copy the permissions of %1: %2").arg(from, QString::fromStdString(ec.message())));

    const QDateTime accessed = in.fileTime(QFileDevice::FileAccessTime);
    const QDateTime modified = in.fileTime(QFileDevice::FileModificationTime);
    if (!out.setFileTime(modified, QFileDevice::FileModificationTime)
        || (accessed.isValid() && !out.setFileTime(accessed, QFileDevice::FileAccessTime)))
        return fail(QStringLiteral("cannot copy the times of %1: %2").arg(from, out.errorString()));
#ifdef Q_OS_UNIX
    if (::fsync(out.handle()) != 0)
        return fail(QStringLiteral("cannot write %1: %2").arg(to, errno_text(errno)));
#endif
    out.close();
    return {};
}

QString copy_then_remove(const QString &from, const QString &to)
{
    const QString copy_error = copy_file_keeping_attributes(from, to);
    if (!copy_error.isEmpty())
        return copy_error;
    QFile source(from);
    if (!source.remove()) {
        // Keep exactly one copy: the original, where it was.
        const QString why = source.errorString();
        QFile::remove(to);
        return QStringLiteral("cannot remove %1 after copying it: %2").arg(from, why);
    }
    return {};
}

}  // namespace

QString move_file_no_replace(const QString &from, const QString &to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
#ifdef Q_OS_LINUX
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return {};
    const int error = errno;
    if (error == EXDEV)
        return copy_then_remove(from, to);
    if (error == EEXIST)
        return QStringLiteral("%1 already exists").arg(to);
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return QStringLiteral("cannot move %1 to %2: %3").arg(from, to, errno_text(error));
        // The file system cannot rename without replacing: check, then rename.
#endif
    if (entry_exists(to))
        return QStringLiteral("%1 already exists").arg(to);
    std::error_code ec;
    std::filesystem::rename(fs_path(from), fs_path(to), ec);
    if (!ec)
        return {};
    if (ec == std::errc::cross_device_link)
        return copy_then_remove(from, to);
    return QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromStdString(ec.message()));
}

QuarantineStore::QuarantineStore(QString quarantine_dir, Platform platform)
    : _dir(std::move(quarantine_dir))
    , _platform(std::move(platform))
{
}

QString QuarantineStore::numbered_name(const QString &name, int k)
{
    if (k == 0)
        return name;
    // The last extension, not counting leading dots: ".bashrc" has none.
    qsizetype leading = 0;
    while (leading < name.size() && name[leading] == QLatin1Char('.'))
        ++leading;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool has_ext = dot >= leading;
    const QString base = has_ext ? name.left(dot) : name;
    const QString ext = has_ext ? name.mid(dot) : QString();
    return base + QLatin1Char('_') + QString::number(k) + ext;
}

QString QuarantineStore::first_free_name(
    const QString &name, const QString &suffix, const std::function<bool(const QString &)> &taken)
{
    for (int k = 0;; ++k) {
        const QString candidate = numbered_name(name, k) + suffix;
        if (!taken(candidate))
            return candidate;
    }
}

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
    return cut == 0 ? p.left(1) : p.left(cut);
}

bool QuarantineStore::quarantine_file(const QString &file_path)
{
    std::lock_guard lock(_mutex);
    if (!entry_exists(file_path))
        return false;
    auto fail = [](const QString &why) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to quarantine file: ") + why;
        return false;
    };
    const QFileInfo info(file_path);
    if (info.isDir() || !info.exists())
        return fail(QStringLiteral("%1 is not a file").arg(file_path));

    const QString name = _file_name(file_path);
    const QString entry = first_free_name(
        name, kEntrySuffix, [this](const QString &candidate) { return entry_exists(_entry_path(candidate)); });
    const QString move_error = move_file_no_replace(file_path, _entry_path(entry));
    if (!move_error.isEmpty())
        return fail(move_error);

    // After the move the entry stays even if this write fails; a restore then falls
    // back to the download folder.
    const WriteStatus written
        = write_file_atomically(_entry_path(metadata_name(entry)), _normalised(file_path).toLocal8Bit());
    if (!written)
        return fail(written.error);
    return true;
}

bool QuarantineStore::delete_file(const QString &file_path)
{
    std::lock_guard lock(_mutex);
    if (!entry_exists(file_path))
        return false;
    const QFileInfo info(file_path);
    if (info.isDir() && !info.isSymLink()) {
        qCCritical(tolvane_log).noquote() << QStringLiteral("Failed to delete file: %1 is a directory").arg(file_path);
        return false;
    }
    QFile file(file_path);
    if (!file.remove()) {
        qCCritical(tolvane_log).noquote()
            << QStringLiteral("Failed to delete file: %1: %2").arg(file_path, file.errorString());
        return false;
    }
    return true;
}

bool QuarantineStore::restore_from_quarantine(const QString &entry_name)
{
    return restore(entry_name).ok;
}

RestoreOutcome QuarantineStore::restore(const QString &entry_name)
{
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
        outcome.error = QStringLiteral("no such quarantine entry: %1").arg(entry_name);
        return outcome;
    }

    const QString meta = _entry_path(metadata_name(entry_name));
    const bool has_meta = entry_exists(meta);
    QString destination;
    if (has_meta) {
        QFile file(meta);
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(meta, file.errorString()));
        destination = QString::fromLocal8Bit(file.readAll()).trimmed();
    }
    // A relative path would land wherever the program happens to run.
    if (!destination.isEmpty() && !_platform.is_absolute(destination)) {
        qCWarning(tolvane_log).noquote() << QStringLiteral(
            "Quarantine record %1 names no absolute path; restoring to the download folder")
                                                .arg(meta);
        destination.clear();
    }
    if (destination.isEmpty()) {
        // No (usable) record of where it came from: the download folder.
        destination = _platform.join(download_dir(), QString(entry_name).remove(kEntrySuffix));
    }

    QString target = destination;
    if (entry_exists(target)) {
        // Never replace what stands there now: the first free name beside it.
        const QString folder = _parent(destination);
        const QString free = first_free_name(_file_name(destination), QString(),
            [&](const QString &candidate) { return entry_exists(_platform.join(folder, candidate)); });
        target = _platform.join(folder, free);
    }
    outcome.destination = target;
    const QString move_error = move_file_no_replace(entry, target);
    if (!move_error.isEmpty())
        return fail(move_error);
    if (target != destination) {
        qCWarning(tolvane_log).noquote()
            << QStringLiteral("Restored file to %1, because %2 already exists").arg(target, destination);
    }

    if (has_meta && !QFile::remove(meta))
        return fail(QStringLiteral("restored to %1, but cannot remove %2").arg(target, meta));
    outcome.ok = true;
    return outcome;
}

bool QuarantineStore::delete_from_quarantine(const QString &entry_name)
{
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
    if (!file.remove())
        return fail(QStringLiteral("%1: %2").arg(entry, file.errorString()));
    const QString meta = _entry_path(metadata_name(entry_name));
    if (entry_exists(meta) && !QFile::remove(meta))
        return fail(QStringLiteral("cannot remove %1").arg(meta));
    return true;
}

}  // namespace tolvane
