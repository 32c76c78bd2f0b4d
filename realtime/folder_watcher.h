#pragma once

#include <QHash>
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

    std::function<void(const QString &file)> on_file;
    // Folders for which this answers true are neither watched nor entered.
    std::function<bool(const QString &folder)> skip_folder;
    // The folders that should be watched and are not (watch limit, a watched root
    // deleted), each time their number changes; `example` names one of them.
    std::function<void(int count, const QString &example)> on_unwatched;

    // Watches root and every folder below it (max_depth levels below it when >= 0).
    // A root given here that is deleted is watched again once it is back.
    virtual WatchResult watch_tree(const QString &root, int max_depth = -1) = 0;
    // Removable-media roots: watched where they exist, and looked at again whenever the
    // system mounts or unmounts something, so new drives are picked up.
    virtual void watch_mount_roots(const QStringList &roots) = 0;
    virtual QStringList watched_folders() const = 0;
    // Settings changed: watch what is no longer skipped, drop what now is.
    virtual void resync() { }

protected:
    // Files already in a folder that appeared after it was created or moved in; with
    // since_ns > 0 only those changed (written, moved, linked) at or after that time.
    void report_files_below(const QString &folder, qint64 since_ns = 0);
};

// inotify: close-after-write and moved-in events, no polling.
class InotifyWatcher : public FolderWatcher {
public:
    // Null, with the reason, when the system refuses another inotify instance.
    static std::unique_ptr<InotifyWatcher> create(WatchResult *result);
    ~InotifyWatcher() override;

    WatchResult watch_tree(const QString &root, int max_depth = -1) override;
    void watch_mount_roots(const QStringList &roots) override;
    QStringList watched_folders() const override;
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
    WatchResult _add_watch(const QString &folder);
    WatchResult _watch_folders(const QString &root, int max_depth, qint64 since_ns);
    void _remove_below(const QString &folder);
    void _read_events();
    void _new_folder(const QString &path, bool renamed_inside);
    void _refresh_mount_roots();
    void _retry_unwatched();
    void _set_unwatched(const QString &folder, qint64 since_ns);
    void _announce_unwatched();

    int _fd = -1;
    QSocketNotifier *_notifier = nullptr;
    QHash<int, QString> _folders;  // watch descriptor -> folder
    QHash<QString, int> _descriptors;
    QStringList _roots;  // trees given to watch_tree, watched again when re-created
    QHash<QString, int> _root_depths;
    QStringList _mount_roots;
    QStringList _mounts;  // mount points below the mount roots, as last seen
    int _mounts_fd = -1;
    QSocketNotifier *_mounts_notifier = nullptr;
    // Folders that should be watched and are not, with the time since when their
    // changes were missed (0: all their files are new).
    QHash<QString, qint64> _unwatched;
    int _announced_unwatched = 0;
    QTimer *_retry_timer = nullptr;
    qint64 _last_read_ns = 0;
    bool _limit_logged = false;
};

// Elsewhere: QFileSystemWatcher on the folders, with a comparison of their listings.
// Without a close-after-write event, a file is reported once its size and time have
// stayed the same for one check.
class PollingWatcher : public FolderWatcher {
public:
    explicit PollingWatcher(QObject *parent = nullptr);

    WatchResult watch_tree(const QString &root, int max_depth = -1) override;
    void watch_mount_roots(const QStringList &roots) override;
    QStringList watched_folders() const override;

private:
    struct Seen {
        qint64 size = 0;
        qint64 mtime = 0;
        bool is_dir = false;
        bool operator==(const Seen &) const = default;
    };
    using Listing = QHash<QString, Seen>;

    static Listing _list(const QString &folder);
    void _folder_changed(const QString &folder);
    void _check_pending();

    QFileSystemWatcher *_watcher = nullptr;
    QTimer *_settle_timer = nullptr;
    QHash<QString, Listing> _listings;
    QHash<QString, Seen> _pending;  // changed files waiting to settle
    QStringList _mount_roots;
};

}  // namespace tolvane
