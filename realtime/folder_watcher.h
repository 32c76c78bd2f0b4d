#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;

namespace tolvane {

struct WatchResult {
    bool ok = true;
    bool limit_reached = false;  // the system's limit on watches or watchers
    QString error;
};

// Reports files that are finished (closed after writing, moved in, or linked in) anywhere
// in the watched trees, and starts watching folders that appear in them. Lives on and is used
// from one thread only: the thread that created it.
class FolderWatcher : public QObject {
public:
    using QObject::QObject;

    // The file's path as its exact bytes (names need not be UTF-8).
    std::function<void(const QByteArray &file)> on_file;
    // Folders (their exact bytes) for which this answers true are neither watched nor entered.
    std::function<bool(const QByteArray &folder)> skip_folder;
    // The folders that should be watched and are not (watch limit, a watched root
    // deleted), each time their number changes; `example` names one of them.
    std::function<void(int count, const QByteArray &example)> on_unwatched;

    // Watches root and every folder below it (max_depth levels below it when >= 0).
    // A root given here that is deleted is watched again once it is back.
    virtual WatchResult watch_tree(const QString &root, int max_depth = -1) = 0;
    // Removable-media roots: watched where they exist, and looked at again whenever the
    // system mounts or unmounts something, so new drives are picked up.
    virtual void watch_mount_roots(const QStringList &roots) = 0;
    // As text, for showing: names that are not UTF-8 lose bytes in it.
    QStringList watched_folders() const;
    // The watched folders as their exact bytes, sorted.
    virtual QList<QByteArray> watched_paths() const = 0;
    // Settings changed: watch what is no longer skipped, drop what now is.
    virtual void resync() { }

protected:
    // Files already in a folder that appeared after it was created or moved in; with
    // since_ns > 0 only those changed (written, moved, linked) at or after that time.
    void report_files_below(const QByteArray &folder, qint64 since_ns = 0);
};

// inotify: close-after-write and moved-in events, no polling.
class InotifyWatcher : public FolderWatcher {
public:
    // Null, with the reason, when the system refuses another inotify instance.
    static std::unique_ptr<InotifyWatcher> create(WatchResult *result);
    ~InotifyWatcher() override;

    WatchResult watch_tree(const QString &root, int max_depth = -1) override;
    void watch_mount_roots(const QStringList &roots) override;
    QList<QByteArray> watched_paths() const override;
    void resync() override;
    // What a lost-events overflow starts: every watched folder is listed for files
    // changed at or after since_ns, and folders made since then are watched and taken
    // whole. Public so the walk can be checked without overflowing the kernel's queue.
    void catch_up(qint64 since_ns);

    // Folders below a removable drive's mount point that are watched from the start;
    // folders made later are watched as they appear.
    static constexpr int kRemovableDepth = 2;

private:
    explicit InotifyWatcher(int fd);
    WatchResult _watch_root(const QByteArray &clean, int max_depth);
    WatchResult _add_watch(const QByteArray &folder);
    WatchResult _watch_folders(const QByteArray &root, int max_depth, qint64 since_ns);
    void _remove_below(const QByteArray &folder);
    void _read_events();
    void _new_folder(const QByteArray &path, bool renamed_inside);
    void _refresh_mount_roots();
    void _retry_unwatched();
    void _set_unwatched(const QByteArray &folder, qint64 since_ns);
    void _announce_unwatched();

    int _fd = -1;
    QSocketNotifier *_notifier = nullptr;
    // Folders by their exact bytes, never by text.
    QHash<int, QByteArray> _folders;  // watch descriptor -> folder
    QHash<QByteArray, int> _descriptors;
    QList<QByteArray> _roots;  // trees given to watch_tree, watched again when re-created
    QHash<QByteArray, int> _root_depths;
    QList<QByteArray> _mount_roots;
    QList<QByteArray> _mounts;  // mount points below the mount roots, as last seen
    int _mounts_fd = -1;
    QSocketNotifier *_mounts_notifier = nullptr;
    // Folders that should be watched and are not, with the time since when their
    // changes were missed (0: all their files are new).
    QHash<QByteArray, qint64> _unwatched;
    int _announced_unwatched = 0;
    QTimer *_retry_timer = nullptr;
    qint64 _last_read_ns = 0;
    bool _limit_logged = false;
};

// Elsewhere: QFileSystemWatcher on the folders, with a comparison of their listings.
// Without a close-after-write event, a file is reported once its size and time have
// stayed the same for one check. QFileSystemWatcher takes folders as text, which
// cannot name a folder whose path is not UTF-8: such folders are listed again on a
// timer instead.
class PollingWatcher : public FolderWatcher {
public:
    explicit PollingWatcher(QObject *parent = nullptr);

    WatchResult watch_tree(const QString &root, int max_depth = -1) override;
    void watch_mount_roots(const QStringList &roots) override;
    QList<QByteArray> watched_paths() const override;

private:
    struct Seen {
        qint64 size = 0;
        qint64 mtime = 0;
        bool is_dir = false;
        bool operator==(const Seen &) const = default;
    };
    using Listing = QHash<QByteArray, Seen>;  // by path bytes

    static Listing _list(const QByteArray &folder);
    WatchResult _watch_tree(const QByteArray &root, int max_depth);
    void _folder_changed(const QByteArray &folder);
    void _relist_untextual();
    void _check_pending();

    QFileSystemWatcher *_watcher = nullptr;
    QTimer *_settle_timer = nullptr;
    QTimer *_relist_timer = nullptr;
    QHash<QByteArray, Listing> _listings;  // by folder bytes
    QList<QByteArray> _untextual;  // watched folders text cannot name
    QHash<QByteArray, Seen> _pending;  // changed files waiting to settle
    QList<QByteArray> _mount_roots;
};

}  // namespace tolvane
