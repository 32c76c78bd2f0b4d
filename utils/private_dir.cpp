#include "utils/private_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

const char kOwnerFile[] = ".owner";

namespace {
#ifdef Q_OS_UNIX
// The start time of process `pid` (field 22 of /proc/<pid>/stat), or nothing when no
// such process runs.
std::optional<QByteArray> start_time_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.read(4096);
    // The command name, in parentheses, may hold spaces: the fields follow the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? std::optional(fields[19]) : std::nullopt;
}

QByteArray owner_text()
{
    const qint64 pid = ::getpid();
    return QByteArray::number(pid) + ' ' + start_time_of(pid).value_or("0") + '\n';
}

// Whether the process that made the folder (its kOwnerFile) still runs; nothing when
// the folder has no such file.
std::optional<bool> maker_runs(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(kOwnerFile));
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[64] = {};
    struct stat st { };
    const ssize_t got = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buffer, sizeof buffer - 1) : -1;
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    const QList<QByteArray> fields = QByteArray(buffer, got).trimmed().split(' ');
    bool ok = false;
    const qint64 pid = fields.value(0).toLongLong(&ok);
    if (!ok || pid <= 0)
        return std::nullopt;
    // The same number may be another process by now: it must have started when the maker did.
    const std::optional<QByteArray> started = start_time_of(pid);
    return started && *started == fields.value(1);
}

bool is_leftover_name(const QByteArray &name)
{
    static const QByteArray prefix = QByteArrayLiteral("tolvane-");
    if (name.size() != prefix.size() + 6 || !name.startsWith(prefix))
        return false;
    for (const char c : name.mid(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}
#endif
}  // namespace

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
    // Without it a later start removes the folder only once it is empty and old.
    const QByteArray owner = name + '/' + kOwnerFile;
    const int fd = ::open(owner.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const QByteArray text = owner_text();
        if (::write(fd, text.constData(), size_t(text.size())) != ssize_t(text.size()))
            ::unlink(owner.constData());
        ::close(fd);
    }
    return dir;
#else
    Q_UNUSED(base);
    if (why)
        *why = QStringLiteral("no private folders on this system");
    return {};
#endif
}

QStringList sweep_leftover_private_dirs(const QStringList &bases)
{
    QStringList removed;
#ifdef Q_OS_UNIX
    for (const QString &base : bases) {
        if (base.isEmpty())
            continue;
        DIR *listing = ::opendir(QFile::encodeName(base).constData());
        if (!listing)
            continue;
        QStringList candidates;
        while (const dirent *entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (is_leftover_name(name))
                candidates << QDir(base).filePath(QFile::decodeName(name));
        }
        ::closedir(listing);
        for (const QString &dir : candidates) {
            // Only our own, private folders: nothing anyone else could have made or put links in.
            if (!is_private_dir(dir))
                continue;
            const std::optional<bool> runs = maker_runs(dir);
            if (runs.value_or(false))
                continue;
            if (!runs) {
                const QFileInfo info(dir);
                const bool empty
                    = QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
                if (!empty || info.lastModified().secsTo(QDateTime::currentDateTime()) < 60)
                    continue;
            }
            if (QDir(dir).removeRecursively())
                removed << dir;
        }
    }
#else
    Q_UNUSED(bases);
#endif
    return removed;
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
