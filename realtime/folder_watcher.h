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

// Reports files that are finished (closed after writing, or moved in) anywhere in the
// watched trees, and starts watching folders that appear in them. Lives on and is used
// from one thread only: the thread that created it.
class FolderWatcher : public QObject {
public:
    using QObject::QObject;

    std::function<void(const QString &file)> on_file;
    // Folders for which this answers true are neither watched nor entered.
    std::function<bool(const QString &folder)> skip_folder;

    // Watches root and every folder below it.
    virtual WatchResult watch_tree(const QString &root) = 0;
    // Removable-media roots: watched where they exist, and looked at again whenever the
    // system mounts or unmounts something, so new drives are picked up.
    virtual void watch_mount_roots(const QStringList &roots) = 0;
    virtual QStringList watched_folders() const = 0;

protected:
    // Files already in a folder that appeared after it was created or moved in.
    void report_files_below(const QString &folder);
};

// inotify: close-after-write and moved-in events, no polling.
class InotifyWatcher : public FolderWatcher {
public:
    // Null, with the reason, when the system refuses another inotify instance.
    static std::unique_ptr<InotifyWatcher> create(WatchResult *result);
    ~InotifyWatcher() override;

    WatchResult watch_tree(const QString &root) override;
    void watch_mount_roots(const QStringList &roots) override;
    QStringList watched_folders() const override;

private:
    explicit InotifyWatcher(int fd);
    WatchResult _add_watch(const QString &folder);
    void _remove_below(const QString &folder);
    void _read_events();
    void _refresh_mount_roots();

    int _fd = -1;
    QSocketNotifier *_notifier = nullptr;
    QHash<int, QString> _folders;  // watch descriptor -> folder
    QHash<QString, int> _descriptors;
    QStringList _mount_roots;
    int _mounts_fd = -1;
    QSocketNotifier *_mounts_notifier = nullptr;
    bool _limit_logged = false;
};

// Elsewhere: QFileSystemWatcher on the folders, with a comparison of their listings.
// Without a close-after-write event, a file is reported once its size and time have
// stayed the same for one check.
class PollingWatcher : public FolderWatcher {
public:
    explicit PollingWatcher(QObject *parent = nullptr);

    WatchResult watch_tree(const QString &root) override;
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
