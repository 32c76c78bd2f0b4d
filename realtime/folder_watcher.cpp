#include "realtime/folder_watcher.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLoggingCategory>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(realtime_log, "Tolvane.Realtime")

namespace tolvane {

namespace {

QString join(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool below(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Every real folder of the tree, top-down; linked folders are not entered.
QStringList folders_of_tree(const QString &root, const std::function<bool(const QString &)> &skip)
{
    QStringList out;
    QStringList pending = { root };
    while (!pending.isEmpty()) {
        const QString folder = pending.takeFirst();
        if (skip && skip(folder))
            continue;
        out << folder;
        const auto subs
            = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo &sub : subs)
            pending << sub.absoluteFilePath();
    }
    return out;
}

}  // namespace

void FolderWatcher::report_files_below(const QString &folder)
{
    if (!on_file)
        return;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (skip_folder && skip_folder(QFileInfo(file).absolutePath()))
            continue;
        on_file(file);
    }
}

#ifdef Q_OS_LINUX

namespace {
constexpr uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
}

std::unique_ptr<InotifyWatcher> InotifyWatcher::create(WatchResult *result)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        result->ok = false;
        result->limit_reached = errno == EMFILE || errno == ENFILE;
        result->error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd));
}

InotifyWatcher::InotifyWatcher(int fd)
    : _fd(fd)
{
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _read_events(); });
}

InotifyWatcher::~InotifyWatcher()
{
    delete _notifier;
    delete _mounts_notifier;
    if (_mounts_fd >= 0)
        ::close(_mounts_fd);
    if (_fd >= 0)
        ::close(_fd);  // ends every watch at once
}

WatchResult InotifyWatcher::_add_watch(const QString &folder)
{
    const int wd = ::inotify_add_watch(_fd, QFile::encodeName(folder).constData(), kFolderMask);
    if (wd < 0) {
        const int err = errno;
        return { false, err == ENOSPC, QString::fromLocal8Bit(std::strerror(err)) + QStringLiteral(": ") + folder };
    }
    // The same folder reached under a new name (moved) keeps its descriptor.
    const QString old = _folders.value(wd);
    if (!old.isEmpty())
        _descriptors.remove(old);
    _folders.insert(wd, folder);
    _descriptors.insert(folder, wd);
    return {};
}

WatchResult InotifyWatcher::watch_tree(const QString &root)
{
    const QString clean = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    if (!QFileInfo(clean).isDir())
        return { false, false, QStringLiteral("not a folder: ") + clean };
    WatchResult first_failure;
    for (const QString &folder : folders_of_tree(clean, skip_folder)) {
        WatchResult r = _add_watch(folder);
        if (!r.ok && first_failure.ok)
            first_failure = r;
        if (r.limit_reached)
            break;  // every further folder would fail the same way
    }
    return first_failure;
}

void InotifyWatcher::_remove_below(const QString &folder)
{
    const auto descriptors = _descriptors;  // copy: removal edits the maps
    for (auto it = descriptors.begin(); it != descriptors.end(); ++it) {
        if (!below(it.key(), folder))
            continue;
        ::inotify_rm_watch(_fd, it.value());
        _folders.remove(it.value());
        _descriptors.remove(it.key());
    }
}

void InotifyWatcher::_read_events()
{
    alignas(struct inotify_event) char buffer[64 * 1024];
    QSet<uint32_t> moved_out_cookies;  // folders renamed inside the tree are not new
    for (;;) {
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                qCWarning(realtime_log) << "inotify queue overflowed; some changes were not seen";
                continue;
            }
            const QString folder = _folders.value(event->wd);
            if (event->mask & IN_IGNORED) {
                _descriptors.remove(folder);
                _folders.remove(event->wd);
                continue;
            }
            if (folder.isEmpty() || event->len == 0)
                continue;
            const QString path = join(folder, QFile::decodeName(event->name));
            const bool is_dir = event->mask & IN_ISDIR;
            if (is_dir) {
                if (event->mask & IN_MOVED_FROM) {
                    moved_out_cookies.insert(event->cookie);
                    _remove_below(path);
                } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (skip_folder && skip_folder(path))
                        continue;
                    const WatchResult r = watch_tree(path);
                    if (!r.ok && r.limit_reached && !_limit_logged) {
                        _limit_logged = true;
                        qCWarning(realtime_log) << "inotify watch limit reached; not watching" << path;
                    }
                    // Files may have landed before the watch existed, or came with the folder.
                    const bool renamed_inside
                        = (event->mask & IN_MOVED_TO) && moved_out_cookies.contains(event->cookie);
                    if (!renamed_inside)
                        report_files_below(path);
                }
                continue;
            }
            if ((event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && on_file)
                on_file(path);
        }
    }
}

void InotifyWatcher::watch_mount_roots(const QStringList &roots)
{
    _mount_roots = roots;
    if (_mounts_fd < 0) {
        // The mount table signals a change as an exceptional condition.
        _mounts_fd = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        if (_mounts_fd >= 0) {
            _mounts_notifier = new QSocketNotifier(_mounts_fd, QSocketNotifier::Exception, this);
            connect(_mounts_notifier, &QSocketNotifier::activated, this, [this] { _refresh_mount_roots(); });
        }
    }
    _refresh_mount_roots();
}

void InotifyWatcher::_refresh_mount_roots()
{
    if (_mounts_fd >= 0) {
        char scratch[4096];
        ::lseek(_mounts_fd, 0, SEEK_SET);
        while (::read(_mounts_fd, scratch, sizeof scratch) > 0) { }
    }
    for (const QString &root : _mount_roots) {
        if (!QFileInfo(root).isDir())
            continue;
        // A drive mounted on a watched folder hides it: its own root needs a new watch.
        const WatchResult r = watch_tree(root);
        if (!r.ok)
            qCWarning(realtime_log) << "removable media not fully watched:" << r.error;
    }
}

QStringList InotifyWatcher::watched_folders() const
{
    QStringList out = _descriptors.keys();
    out.sort();
    return out;
}

#else

std::unique_ptr<InotifyWatcher> InotifyWatcher::create(WatchResult *result)
{
    result->ok = false;
    result->error = QStringLiteral("inotify is not available on this system");
    return nullptr;
}
InotifyWatcher::InotifyWatcher(int fd)
    : _fd(fd)
{
}
InotifyWatcher::~InotifyWatcher() = default;
WatchResult InotifyWatcher::watch_tree(const QString &)
{
    return { false, false, {} };
}
void InotifyWatcher::watch_mount_roots(const QStringList &)
{
}
QStringList InotifyWatcher::watched_folders() const
{
    return {};
}
WatchResult InotifyWatcher::_add_watch(const QString &)
{
    return { false, false, {} };
}
void InotifyWatcher::_remove_below(const QString &)
{
}
void InotifyWatcher::_read_events()
{
}
void InotifyWatcher::_refresh_mount_roots()
{
}

#endif

PollingWatcher::PollingWatcher(QObject *parent)
    : FolderWatcher(parent)
    , _watcher(new QFileSystemWatcher(this))
    , _settle_timer(new QTimer(this))
{
    _settle_timer->setInterval(500);
    connect(_settle_timer, &QTimer::timeout, this, &PollingWatcher::_check_pending);
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this, &PollingWatcher::_folder_changed);
}

PollingWatcher::Listing PollingWatcher::_list(const QString &folder)
{
    Listing listing;
    const auto entries
        = QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &e : entries)
        listing.insert(e.fileName(), { e.size(), e.lastModified().toMSecsSinceEpoch(), e.isDir() });
    return listing;
}

WatchResult PollingWatcher::watch_tree(const QString &root)
{
    const QString clean = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    if (!QFileInfo(clean).isDir())
        return { false, false, QStringLiteral("not a folder: ") + clean };
    WatchResult result;
    for (const QString &folder : folders_of_tree(clean, skip_folder)) {
        if (_listings.contains(folder))
            continue;
        if (!_watcher->addPath(folder)) {
            if (result.ok)
                result = { false, false, QStringLiteral("cannot watch ") + folder };
            continue;
        }
        _listings.insert(folder, _list(folder));
    }
    return result;
}

void PollingWatcher::watch_mount_roots(const QStringList &roots)
{
    _mount_roots = roots;
    for (const QString &root : roots) {
        if (!QFileInfo(root).isDir())
            continue;
        watch_tree(root);
    }
}

void PollingWatcher::_folder_changed(const QString &folder)
{
    if (!QFileInfo(folder).isDir()) {
        for (const QString &known : _listings.keys())
            if (below(known, folder)) {
                _listings.remove(known);
                _watcher->removePath(known);
            }
        return;
    }
    const Listing before = _listings.value(folder);
    const Listing now = _list(folder);
    _listings.insert(folder, now);
    const bool mount_root = _mount_roots.contains(folder);
    for (auto it = now.begin(); it != now.end(); ++it) {
        const QString path = join(folder, it.key());
        const auto old = before.find(it.key());
        if (it->is_dir) {
            if (old != before.end() && old->is_dir)
                continue;
            if (skip_folder && skip_folder(path))
                continue;
            watch_tree(path);
            // A drive that was just mounted is not a download: watch it, scan what comes.
            if (!mount_root)
                for (const QString &sub : folders_of_tree(path, skip_folder)) {
                    const Listing files = _listings.value(sub);
                    for (auto f = files.begin(); f != files.end(); ++f)
                        if (!f->is_dir)
                            _pending.insert(join(sub, f.key()), *f);
                }
            continue;
        }
        if (old == before.end() || !(*old == *it))
            _pending.insert(path, *it);
    }
    if (!_pending.isEmpty() && !_settle_timer->isActive())
        _settle_timer->start();
}

void PollingWatcher::_check_pending()
{
    for (auto it = _pending.begin(); it != _pending.end();) {
        const QFileInfo info(it.key());
        if (!info.isFile()) {
            it = _pending.erase(it);
            continue;
        }
        const Seen now { info.size(), info.lastModified().toMSecsSinceEpoch(), false };
        if (now == *it) {
            const QString path = it.key();
            it = _pending.erase(it);
            if (on_file)
                on_file(path);
        } else {
            *it = now;
            ++it;
        }
    }
    if (_pending.isEmpty())
        _settle_timer->stop();
}

QStringList PollingWatcher::watched_folders() const
{
    QStringList out = _listings.keys();
    out.sort();
    return out;
}

}  // namespace tolvane
