#include "realtime/folder_tree.h"
#include "realtime/folder_watcher.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace tolvane {

using namespace folder_tree;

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

WatchResult PollingWatcher::watch_tree(const QString &root, int max_depth)
{
    const QString clean = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    if (!QFileInfo(clean).isDir())
        return { false, false, QStringLiteral("not a folder: ") + clean };
    WatchResult result;
    for (const QString &folder : folders_of_tree(clean, skip_folder, max_depth)) {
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
        // Drives are watched to a small depth; their new folders as they appear.
        watch_tree(root, InotifyWatcher::kRemovableDepth + 1);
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
            watch_tree(path, mount_root ? InotifyWatcher::kRemovableDepth : -1);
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
