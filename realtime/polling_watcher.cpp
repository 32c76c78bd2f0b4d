/*
 * Finds finished files by comparing folder listings, for systems where no event tells that a
 * writer has closed a file. A change notice from QFileSystemWatcher, or the relist timer for
 * folders that text cannot name, leads to _folder_changed, which compares the new listing with the
 * stored one. New and changed files go to a pending table, and the settle timer hands them to
 * on_file once they hold still. Folders count as watched when they have a stored listing.
 */
#include "realtime/folder_tree.h"
#include "realtime/folder_watcher.h"
#include "realtime/realtime_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>
#include <algorithm>

namespace tolvane {

using namespace folder_tree;

namespace {

constexpr int kRelistMs = 1000;

// A path that text cannot carry: given as text, it reaches the system as other bytes.
bool text_loses_bytes(const QByteArray &path)
{
    // With UTF-8 names a lone byte E9 decodes to the replacement character and comes back as EF BF
    // BD, so the path no longer matches.
    return QFile::encodeName(QFile::decodeName(path)) != path;
}

QByteArray clean_root(const QString &root)
{
    return QFile::encodeName(QDir::cleanPath(QFileInfo(root).absoluteFilePath()));
}

}  // namespace

PollingWatcher::PollingWatcher(QObject *parent)
    : FolderWatcher(parent)
    , _watcher(new QFileSystemWatcher(this))
    , _settle_timer(new QTimer(this))
    , _relist_timer(new QTimer(this))
{
    // Also the shortest time a file must hold still: its stamp has to be the same at a check as
    // when last noted.
    _settle_timer->setInterval(500);
    connect(_settle_timer, &QTimer::timeout, this, &PollingWatcher::_check_pending);
    _relist_timer->setInterval(kRelistMs);
    connect(_relist_timer, &QTimer::timeout, this, &PollingWatcher::_relist_untextual);
    // Only folders whose text gives back their bytes are handed to the watcher.
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this,
        [this](const QString &folder) { _folder_changed(QFile::encodeName(folder)); });
}

PollingWatcher::Listing PollingWatcher::_list(const QByteArray &folder)
{
    Listing listing;
    // A folder's size is stored as 0 so that it plays no part in comparisons.
    for (const Entry &e : list_entries(folder))
        listing.insert(e.path, { e.is_dir ? 0 : e.size, e.mtime_ms, e.is_dir });
    return listing;
}

WatchResult PollingWatcher::watch_tree(const QString &root, int max_depth)
{
    return _watch_tree(clean_root(root), max_depth);
}

WatchResult PollingWatcher::_watch_tree(const QByteArray &root, int max_depth)
{
    if (!is_dir(root))
        return { false, false, QStringLiteral("not a folder: ") + QFile::decodeName(root) };
    WatchResult result;
    for (const QByteArray &folder : folders_of_tree(root, skip_folder, max_depth)) {
        // The stored listing is kept, as replacing it would swallow changes not yet compared.
        if (_listings.contains(folder))
            continue;
        if (text_loses_bytes(folder)) {
            _untextual << folder;
            if (!_relist_timer->isActive())
                _relist_timer->start();
        } else if (!_watcher->addPath(QFile::decodeName(folder))) {
            if (result.ok)
                result = { false, false, QStringLiteral("cannot watch ") + QFile::decodeName(folder) };
            // Without a listing the folder does not count as watched, so a later call tries it
            // again.
            continue;
        }
        // This listing is the baseline: files already in it are not reported unless they change.
        _listings.insert(folder, _list(folder));
    }
    return result;
}

void PollingWatcher::watch_mount_roots(const QStringList &roots)
{
    _mount_roots.clear();
    for (const QString &root : roots) {
        _mount_roots << clean_root(root);
        // Depth counts from the media root, where the drive itself is level 1. With 2 levels
        // allowed below a drive, 3 are needed here.
        if (!QFileInfo(root).isDir())
            continue;
        // Drives are watched to a small depth; their new folders as they appear.
        watch_tree(root, InotifyWatcher::kRemovableDepth + 1);
    }
}

void PollingWatcher::_relist_untextual()
{
    // A copy: a change may watch new folders or drop gone ones.
    const QList<QByteArray> folders = _untextual;
    // The listing is checked first because an earlier turn of this loop may have dropped the
    // folder.
    for (const QByteArray &folder : folders)
        if (_listings.contains(folder) && (!is_dir(folder) || _list(folder) != _listings.value(folder)))
            _folder_changed(folder);
}

void PollingWatcher::_folder_changed(const QByteArray &folder)
{
    if (!is_dir(folder)) {
        // A vanished folder takes the records of everything below it along. Paths that text cannot
        // name were never given to the watcher, so they leave the untextual list instead.
        for (const QByteArray &known : _listings.keys())
            if (below(known, folder)) {
                _listings.remove(known);
                if (!_untextual.removeOne(known))
                    _watcher->removePath(QFile::decodeName(known));
            }
        if (_untextual.isEmpty())
            _relist_timer->stop();
        return;
    }
    const Listing before = _listings.value(folder);
    const Listing now = _list(folder);
    // Stored before the differences are handled; the old state lives on in the local copy.
    _listings.insert(folder, now);
    const bool mount_root = _mount_roots.contains(folder);
    for (auto it = now.begin(); it != now.end(); ++it) {
        const QByteArray &file = it.key();
        const auto old = before.find(file);
        if (it->is_dir) {
            // A known subfolder has its own listing. A name that was a file before and is a folder
            // now counts as new.
            if (old != before.end() && old->is_dir)
                continue;
            if (skip_folder && skip_folder(file))
                continue;
            _watch_tree(file, mount_root ? InotifyWatcher::kRemovableDepth : -1);
            // A drive that was just mounted is not a download: watch it, scan what comes.
            if (!mount_root)
                for (const QByteArray &sub : folders_of_tree(file, skip_folder)) {
                    // _watch_tree has just made these files part of the baseline, so no later
                    // comparison would bring them up; they are queued by hand.
                    const Listing files = _listings.value(sub);
                    for (auto f = files.begin(); f != files.end(); ++f)
                        if (!f->is_dir)
                            _pending.insert(f.key(), *f);
                }
            continue;
        }
        if (old == before.end() || !(*old == *it))
            _pending.insert(file, *it);
    }
    if (!_pending.isEmpty() && !_settle_timer->isActive())
        _settle_timer->start();
}

// Example: a download has 10 MB when queued, 12 MB at the first check and 12 MB at the second. The
// first check stores the new stamp and waits, the second reports the file.
void PollingWatcher::_check_pending()
{
    for (auto it = _pending.begin(); it != _pending.end();) {
        const auto stamp = file_stamp(it.key());
        // Deleted before it settled, or not a regular file: dropped without a report.
        if (!stamp || !stamp->regular) {
            it = _pending.erase(it);
            continue;
        }
        // Listings hold milliseconds, so the nanoseconds are cut down to match: 1234567890 becomes
        // 1234.
        const Seen now { stamp->size, stamp->mtime_ns / 1000000, false };
        if (now == *it) {
            // Copied because erasing destroys the key, and erased before the call so the table is
            // in order when on_file runs.
            const QByteArray path = it.key();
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

QList<QByteArray> PollingWatcher::watched_paths() const
{
    QList<QByteArray> out = _listings.keys();
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tolvane
