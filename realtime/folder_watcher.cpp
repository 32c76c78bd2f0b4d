/*
 * Turns inotify events into on_file calls that carry a file's exact path bytes. A kernel watch
 * covers one folder and not the tree below it, so trees are walked and the folders found get a
 * watch each; a folder that appears later is walked the same way before its files are reported.
 * Two maps, descriptor to folder and folder to descriptor, tie events to paths and must change
 * together. Folders shut out by the watch limit wait in a table that a timer works through.
 * skip_folder is asked during the walk, so set it before the first tree is given.
 */
#include "realtime/folder_watcher.h"

#include "realtime/folder_tree.h"
#include "realtime/realtime_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLoggingCategory>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

// The category is defined here once; other sources that log under it declare it, so renaming it
// breaks their link.
Q_LOGGING_CATEGORY(realtime_log, "Tolvane.Realtime")

namespace tolvane {

using namespace folder_tree;

QStringList FolderWatcher::watched_folders() const
{
    QStringList out;
    for (const QByteArray &folder : watched_paths())
        out << QFile::decodeName(folder);
    return out;
}

// Walks breadth first with a queue instead of recursion, so a deep tree costs no stack. With
// since_ns at 0 or below the time test is passed over and no file is left out for its age.
void FolderWatcher::report_files_below(const QByteArray &folder, qint64 since_ns)
{
    if (!on_file)
        return;
    QList<QByteArray> pending { folder };
    while (!pending.isEmpty()) {
        const QByteArray dir = pending.takeFirst();
        // Asked once per folder. A true answer holds back the folder's own files; its subfolders
        // are still queued and asked in their turn.
        const bool skipped = skip_folder && skip_folder(dir);
        for (const Entry &entry : list_entries(dir)) {
            if (entry.is_dir)
                pending << entry.path;
            else if (!skipped && (since_ns <= 0 || changed_ns(entry.path) >= since_ns))
                on_file(entry.path);
        }
    }
}

#ifdef Q_OS_LINUX

namespace {
// IN_CREATE is needed for new folders and for hard links (which bring no other
// event); a created file is reported at its close, not at its creation.
constexpr uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Pause between attempts on refused or vanished folders; the timer runs just while there are some.
constexpr int kRetryMs = 2000;
// Changes this close to the last read may share a time stamp with ones already seen.
constexpr qint64 kClockSlackNs = 1000000000;

// A folder on another device than its parent is where a file system was mounted. A folder that is
// its own parent has nothing to be compared with and answers false, as does one that cannot be
// read.
bool is_mount_point(const QByteArray &folder)
{
    struct stat self {
    }, parent {};
    if (::stat(folder.constData(), &self) != 0)
        return false;
    const QByteArray up = parent_of(folder);
    if (up == folder || ::stat(up.constData(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

// Mount points in /proc/self/mounts (second field, with its octal escapes), as bytes.
QList<QByteArray> mount_points()
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> out;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The text ends in a newline, so the last piece of the split is empty and has no second
        // field.
        if (fields.size() < 2)
            continue;
        const QByteArray &raw = fields[1];
        QByteArray path;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // A space in a mount point is written as \040, which is why splitting the line at
            // spaces works. Octal 040 is 32, the space character; i moves on by 3 here and by 1 in
            // the loop, past all four characters. A backslash with fewer than three characters
            // after it is kept as it is.
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                path += char(raw.mid(i + 1, 3).toInt(nullptr, 8));
                i += 3;
            } else {
                path += raw[i];
            }
        }
        out << path;
    }
    return out;
}

// Gives one spelling per root, since roots are compared byte by byte: "/home/u/../u/Downloads/"
// becomes "/home/u/Downloads". Links are not resolved.
QByteArray clean_root(const QString &root)
{
    return QFile::encodeName(QDir::cleanPath(QFileInfo(root).absoluteFilePath()));
}
}  // namespace

// Writes to result on failure alone, so the caller has to pass one that still says ok.
std::unique_ptr<InotifyWatcher> InotifyWatcher::create(WatchResult *result)
{
    // Non-blocking is required: _read_events reads until nothing is left, and a blocking
    // descriptor would hang the thread at that point.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        result->ok = false;
        result->limit_reached = errno == EMFILE || errno == ENFILE;
        result->error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd));
}

// Takes ownership of fd. The last read time starts at now, so an overflow in the very first read
// looks back to the start of watching and no further. The retry timer is set up but stays idle
// until _set_unwatched starts it.
InotifyWatcher::InotifyWatcher(int fd)
    : _fd(fd)
    , _last_read_ns(now_ns())
{
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _read_events(); });
    _retry_timer = new QTimer(this);
    _retry_timer->setInterval(kRetryMs);
    connect(_retry_timer, &QTimer::timeout, this, &InotifyWatcher::_retry_unwatched);
}

InotifyWatcher::~InotifyWatcher()
{
    // The notifiers go before their descriptors are closed; otherwise they would still be
    // listening on a closed number, which the system may already have given to something else.
    delete _notifier;
    delete _mounts_notifier;
    if (_mounts_fd >= 0)
        ::close(_mounts_fd);
    if (_fd >= 0)
        ::close(_fd);  // ends every watch at once
}

// Puts one folder under watch and records it in both maps; on failure the maps stay as they were.
// The caller decides whether a refused folder is remembered.
WatchResult InotifyWatcher::_add_watch(const QByteArray &folder)
{
    const int wd = ::inotify_add_watch(_fd, folder.constData(), kFolderMask);
    if (wd < 0) {
        const int err = errno;
        // ENOSPC is how inotify says that the user's watch limit is used up; it has nothing to do
        // with disk space.
        return { false, err == ENOSPC,
            QString::fromLocal8Bit(std::strerror(err)) + QStringLiteral(": ") + QFile::decodeName(folder) };
    }
    // The same folder reached under a new name (moved) keeps its descriptor.
    const QByteArray old = _folders.value(wd);
    // Example: descriptor 7 stood for /d/a, which is now /d/b. The kernel answers 7 again, so the
    // entry for /d/a must go, or two paths would claim one watch.
    if (!old.isEmpty())
        _descriptors.remove(old);
    _folders.insert(wd, folder);
    _descriptors.insert(folder, wd);
    return {};
}

// Watches what is not yet watched in the tree, so it can be called again on the same root at
// little cost. A failure does not end the walk: the remaining folders are still tried, and the
// first error is what the caller gets. since_ns is stored with folders that hit the limit, for the
// report made once they can be watched.
WatchResult InotifyWatcher::_watch_folders(const QByteArray &root, int max_depth, qint64 since_ns)
{
    WatchResult first_failure;
    for (const QByteArray &folder : folders_of_tree(root, skip_folder, max_depth)) {
        if (_descriptors.contains(folder))
            continue;
        WatchResult r = _add_watch(folder);
        if (r.ok) {
            _unwatched.remove(folder);
            continue;
        }
        if (first_failure.ok)
            first_failure = r;
        // Out of watches: remembered, and tried again while protection runs.
        if (r.limit_reached) {
            // Logged once in the watcher's life, as a large tree could otherwise write a line for
            // each folder.
            if (!_limit_logged) {
                _limit_logged = true;
                qCWarning(realtime_log) << "inotify watch limit reached; not watching" << QFile::decodeName(folder);
            }
            _set_unwatched(folder, since_ns);
        }
    }
    return first_failure;
}

WatchResult InotifyWatcher::watch_tree(const QString &root, int max_depth)
{
    return _watch_root(clean_root(root), max_depth);
}

WatchResult InotifyWatcher::_watch_root(const QByteArray &clean, int max_depth)
{
    // A root that is missing now is not remembered, so it is not picked up by the retry timer; the
    // caller has to give it again.
    if (!is_dir(clean))
        return { false, false, QStringLiteral("not a folder: ") + QFile::decodeName(clean) };
    // The depth of the first call stays in force when the same root is given again.
    if (!_roots.contains(clean)) {
        _roots << clean;
        _root_depths.insert(clean, max_depth);
    }
    const WatchResult r = _watch_folders(clean, max_depth, _last_read_ns);
    _announce_unwatched();
    return r;
}

void InotifyWatcher::resync()
{
    // Newly skipped folders lose their watch; folders no longer skipped get one (what
    // is already in them is left alone, as in any folder when protection starts).
    const auto descriptors = _descriptors;
    // Runs over a copy because _remove_below edits the map. The last test passes over folders that
    // already went with a skipped parent.
    for (auto it = descriptors.begin(); it != descriptors.end(); ++it)
        if (skip_folder && skip_folder(it.key()) && _descriptors.contains(it.key()))
            _remove_below(it.key());
    // Folders waiting for a watch are dropped too once they are skipped, or the timer would go on
    // to watch them.
    for (auto it = _unwatched.begin(); it != _unwatched.end();)
        it = skip_folder && skip_folder(it.key()) ? _unwatched.erase(it) : std::next(it);
    for (const QByteArray &root : std::as_const(_roots))
        if (is_dir(root))
            _watch_folders(root, _root_depths.value(root, -1), _last_read_ns);
    _announce_unwatched();
}

// Clears the maps at once instead of waiting for the kernel's IN_IGNORED. When that event comes,
// its descriptor no longer leads to a folder, so a root dropped on purpose is not mistaken for a
// deleted one.
void InotifyWatcher::_remove_below(const QByteArray &folder)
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

// The first time noted for a folder is kept. A later refusal with a newer time would otherwise cut
// off changes missed before it.
void InotifyWatcher::_set_unwatched(const QByteArray &folder, qint64 since_ns)
{
    if (!_unwatched.contains(folder))
        _unwatched.insert(folder, since_ns);
    // Starting a running timer would set it back, and steady failures could keep putting the retry
    // off.
    if (!_retry_timer->isActive())
        _retry_timer->start();
}

// Called at the end of an operation and not per folder, so 300 refused folders bring one call with
// 300. The number is compared, not the names: one folder replaced by another is not announced.
void InotifyWatcher::_announce_unwatched()
{
    if (_unwatched.size() == _announced_unwatched)
        return;
    _announced_unwatched = int(_unwatched.size());
    if (on_unwatched)
        on_unwatched(_announced_unwatched, _unwatched.isEmpty() ? QByteArray() : _unwatched.keys().first());
}

void InotifyWatcher::_retry_unwatched()
{
    // A copy, since the steps below add and remove entries.
    const auto pending = _unwatched;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        const QByteArray &folder = it.key();
        if (!is_dir(folder)) {
            // A watched root may come back (Downloads made again); anything else is gone.
            if (!_roots.contains(folder))
                _unwatched.remove(folder);
            continue;
        }
        const int depth = _roots.contains(folder) ? _root_depths.value(folder, -1) : -1;
        // Still refused: the entry stays with its time, and the next tick tries again.
        if (!_add_watch(folder).ok)
            continue;
        _unwatched.remove(folder);
        // Subfolders that are refused now inherit the same time. The watch is in place before the
        // files are listed, so a file landing in between is seen by one or the other; in reverse
        // order it could be missed by both.
        _watch_folders(folder, depth, it.value());
        // What landed while it was not watched.
        report_files_below(folder, it.value() > 0 ? it.value() - kClockSlackNs : 0);
    }
    if (_unwatched.isEmpty())
        _retry_timer->stop();
    _announce_unwatched();
}

// Handles a folder that was created, moved in or found by catch_up. renamed_inside means that it
// was in the watched tree a moment ago, so its files are not reported as arrivals.
void InotifyWatcher::_new_folder(const QByteArray &path, bool renamed_inside)
{
    if (skip_folder && skip_folder(path))
        return;
    // A drive mounted on a new folder is not a download: watched, not scanned whole.
    if (is_mount_point(path)) {
        // Noted in _mounts as well, so the next look at the mount table takes the drive for a
        // known one.
        _watch_folders(path, kRemovableDepth, 0);
        if (!_mounts.contains(path))
            _mounts << path;
        return;
    }
    // Watched first, then listed, for the same reason as in a retry. The time 0 has all files
    // reported later if the limit refuses a folder now.
    _watch_folders(path, -1, 0);
    // Files may have landed before the watch existed, or came with the folder.
    if (!renamed_inside)
        report_files_below(path);
}

void InotifyWatcher::catch_up(qint64 since_ns)
{
    // The list is fixed before the walk. Folders added by _new_folder on the way have their files
    // reported there and need no visit of their own.
    const auto folders = _descriptors.keys();
    for (const QByteArray &folder : folders) {
        for (const Entry &entry : list_entries(folder)) {
            if (entry.is_dir) {
                // A watched subfolder has its own turn in the outer loop. An unwatched one that
                // has not changed since, such as a folder below the depth limit of a drive, is
                // left alone.
                if (!_descriptors.contains(entry.path) && changed_ns(entry.path) >= since_ns
                    && !(skip_folder && skip_folder(entry.path)))
                    _new_folder(entry.path, false);
            } else if (on_file && changed_ns(entry.path) >= since_ns) {
                on_file(entry.path);
            }
        }
    }
}

// Empties the kernel's queue in one go. Events are handled in the order they come, which the
// pairing of renames depends on.
void InotifyWatcher::_read_events()
{
    alignas(struct inotify_event) char buffer[64 * 1024];
    QSet<uint32_t> moved_out_cookies;  // folders renamed inside the tree are not new
    // Events lost to an overflow happened after the previous read began.
    const qint64 since = _last_read_ns - kClockSlackNs;
    // Taken before reading, so what happens during this read falls into the range of the next one.
    _last_read_ns = now_ns();
    bool overflowed = false;
    for (;;) {
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(p);
            // Events vary in length: len counts the name with its zero padding. "a.iso" is padded
            // to 16 bytes, which after the 16 byte header makes a step of 32.
            p += sizeof(struct inotify_event) + event->len;
            // Comes before the folder lookup because this event belongs to no watch. The flag lets
            // several overflows lead to a single catch-up.
            if (event->mask & IN_Q_OVERFLOW) {
                overflowed = true;
                continue;
            }
            const QByteArray folder = _folders.value(event->wd);
            if (event->mask & IN_IGNORED) {
                _descriptors.remove(folder);
                _folders.remove(event->wd);
                // A watched root deleted or moved away: watched again once it is back.
                if (_roots.contains(folder))
                    _set_unwatched(folder, 0);
                continue;
            }
            // Leaves out late events of watches that were already dropped, and events about the
            // watched folder itself, which carry no name.
            if (folder.isEmpty() || event->len == 0)
                continue;
            // The file's exact bytes: a decoded name may name no file (or another one).
            const QByteArray file = join(folder, QByteArray(event->name));
            if (event->mask & IN_ISDIR) {
                // Example: /d/a renamed to /d/b sends two events with one cookie. The first drops
                // the watches under the old path, the second finds the cookie and watches /d/b
                // without reporting its files. A folder that leaves the tree has no second event
                // and stays dropped; one from outside has an unknown cookie, so its files are
                // reported.
                if (event->mask & IN_MOVED_FROM) {
                    moved_out_cookies.insert(event->cookie);
                    _remove_below(file);
                } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    _new_folder(file, (event->mask & IN_MOVED_TO) && moved_out_cookies.contains(event->cookie));
                }
                continue;
            }
            if (!on_file)
                continue;
            if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                on_file(file);
            } else if (event->mask & IN_CREATE) {
                // A new hard link brings no close: report it when it names a file that
                // already has another name.
                struct stat st { };
                // A newly written file has a link count of 1 and waits for its close; a count of 2
                // or more means a further name. lstat keeps symbolic links out.
                if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
                    on_file(file);
            }
        }
    }
    // Done after the queue is empty, when the maps already reflect the events that did arrive.
    if (overflowed) {
        qCWarning(realtime_log) << "inotify queue overflowed; looking for the files changed meanwhile";
        catch_up(since);
    }
    _announce_unwatched();
}

void InotifyWatcher::watch_mount_roots(const QStringList &roots)
{
    _mount_roots.clear();
    for (const QString &root : roots)
        _mount_roots << clean_root(root);
    // Opened on the first call and kept, so giving new roots later reuses the descriptor and its
    // notifier.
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

// Compares the mount table with the drives seen last time, in an order that matters: gone drives
// lose their watches, missing roots are watched, then new drives are added.
void InotifyWatcher::_refresh_mount_roots()
{
    // The text read is thrown away, as mount_points opens the table itself. The offset is at the
    // end after an earlier pass, hence the rewind.
    if (_mounts_fd >= 0) {
        char scratch[4096];
        ::lseek(_mounts_fd, 0, SEEK_SET);
        while (::read(_mounts_fd, scratch, sizeof scratch) > 0) { }
    }
    // Only what changed is touched: a new drive gets bounded watches (its files are
    // not scanned until they change), a removed one loses its watches.
    QList<QByteArray> now;
    for (const QByteArray &mount : mount_points())
        for (const QByteArray &root : std::as_const(_mount_roots))
            if (below(mount, root) && !now.contains(mount))
                now << mount;
    // A mount root keeps its watch even when it was a mount point itself, because new drives
    // appear in it.
    for (const QByteArray &gone : std::as_const(_mounts))
        if (!now.contains(gone) && !_mount_roots.contains(gone))
            _remove_below(gone);
    // Going through _watch_root also enters it as a root, so it is watched again if it is deleted
    // and made anew.
    for (const QByteArray &root : std::as_const(_mount_roots))
        if (is_dir(root) && !_descriptors.contains(root)) {
            const WatchResult r = _watch_root(root, kRemovableDepth);
            if (!r.ok)
                qCWarning(realtime_log) << "removable media not fully watched:" << r.error;
        }
    // A known drive without a watch is included, for example one unmounted and mounted again
    // between two looks.
    for (const QByteArray &mount : std::as_const(now))
        if (!_mounts.contains(mount) || !_descriptors.contains(mount)) {
            // The drive's root hides the folder it was mounted on: its watch is new.
            _remove_below(mount);
            const WatchResult r = _watch_folders(mount, kRemovableDepth, 0);
            if (!r.ok)
                qCWarning(realtime_log) << "removable media not fully watched:" << r.error;
        }
    // Replaced last, since the loops above need the earlier list to tell what changed.
    _mounts = now;
    _announce_unwatched();
}

QList<QByteArray> InotifyWatcher::watched_paths() const
{
    QList<QByteArray> out = _descriptors.keys();
    std::sort(out.begin(), out.end());
    return out;
}

#else

// No watcher exists on these systems: the constructor is private and this returns null. The
// definitions below are there because the class is declared on all platforms.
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
WatchResult InotifyWatcher::watch_tree(const QString &, int)
{
    return { false, false, {} };
}
void InotifyWatcher::resync()
{
}
void InotifyWatcher::watch_mount_roots(const QStringList &)
{
}
QList<QByteArray> InotifyWatcher::watched_paths() const
{
    return {};
}
WatchResult InotifyWatcher::_watch_root(const QByteArray &, int)
{
    return { false, false, {} };
}
WatchResult InotifyWatcher::_add_watch(const QByteArray &)
{
    return { false, false, {} };
}
void InotifyWatcher::_remove_below(const QByteArray &)
{
}
void InotifyWatcher::_read_events()
{
}
void InotifyWatcher::_refresh_mount_roots()
{
}
WatchResult InotifyWatcher::_watch_folders(const QByteArray &, int, qint64)
{
    return { false, false, {} };
}
void InotifyWatcher::_new_folder(const QByteArray &, bool)
{
}
void InotifyWatcher::catch_up(qint64)
{
}
void InotifyWatcher::_retry_unwatched()
{
}
void InotifyWatcher::_set_unwatched(const QByteArray &, qint64)
{
}
void InotifyWatcher::_announce_unwatched()
{
}

#endif

}  // namespace tolvane
