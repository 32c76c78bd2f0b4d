/*
 * Counts files under one or more roots with an explicit stack of directories instead of recursion,
 * so a walk can stop and be taken up again. start_walk settles roots that are plain files at once
 * and stacks the others; continue_walk then pops a directory, counts its entries and pushes its
 * subdirectories. The walk is complete only when done is set, since a stop or the cap also makes
 * continue_walk return.
 */
#include "scanner/tree_walk.h"

#include "utils/fs_path.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace tolvane {

bool is_below_any(const QByteArray &path, const QList<QByteArray> &folders)
{
    for (const QByteArray &folder : folders)
        if (path_is_under(path, folder))
            return true;
    return false;
}

QList<QByteArray> folder_bytes(const QStringList &folders)
{
    QList<QByteArray> out;
    // Relative folders are resolved against the working directory: "a/../b" in /home/x becomes
    // /home/x/b.
    for (const QString &folder : folders)
        if (!folder.trimmed().isEmpty())
            out << path_bytes(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    return out;
}

TreeWalk start_walk(const QString &path, const QList<QByteArray> &excluded)
{
    TreeWalk walk;
    walk.excluded = excluded;
    std::error_code ec;
    const std::filesystem::path root = fs_path(path);
    if (std::filesystem::is_regular_file(root, ec)) {
        walk.count = 1;
        walk.done = true;
        if (root.native().find('\n') != root.native().npos)
            walk.odd_files.push_back(path_bytes(root));
    } else {
        walk.pending.push_back(root);
    }
    return walk;
}

TreeWalk start_walk(const QStringList &paths, const QList<QByteArray> &excluded)
{
    TreeWalk walk;
    walk.excluded = excluded;
    // Onto the stack in reverse, so the first root is walked first.
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        TreeWalk one = start_walk(*path, excluded);
        walk.count += one.count;
        walk.pending.insert(walk.pending.end(), one.pending.begin(), one.pending.end());
        walk.odd_files.insert(walk.odd_files.end(), one.odd_files.begin(), one.odd_files.end());
    }
    // With file roots alone, or no roots, nothing is left to walk and the count is already final.
    walk.done = walk.pending.empty();
    return walk;
}

void continue_walk(
    TreeWalk &walk, qint64 cap, const std::function<bool()> &stop, const std::function<void(qint64)> &on_count)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> subdirs;
    while (!walk.pending.empty()) {
        if (stop && stop())
            return;
        const fs::path dir = std::move(walk.pending.back());
        walk.pending.pop_back();
        if (!walk.excluded.isEmpty() && is_below_any(path_bytes(dir), walk.excluded))
            continue;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        // A root that does not exist ends here too, adding nothing to the count.
        if (ec)
            continue;
        qint64 here = 0;
        subdirs.clear();
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (it->is_symlink(entry_ec)) {
                // status() follows the link, so a link to a file and a broken link each add one.
                // No link found here is pushed, which keeps link cycles out of the walk.
                if (!fs::is_directory(it->status(entry_ec)))
                    ++here;
            } else if (it->is_directory(entry_ec)) {
                subdirs.push_back(it->path());
            } else {
                ++here;
                const auto &native = it->path().native();
                if (it->is_regular_file(entry_ec) && native.find('\n') != native.npos)
                    walk.odd_files.push_back(path_bytes(it->path()));
            }
            if ((here & 4095) == 0 && stop && stop())
                break;
        }
        walk.count += here;
        if (on_count)
            on_count(walk.count);
        // Reversed onto the stack so the first subdirectory is visited first.
        for (auto sub = subdirs.rbegin(); sub != subdirs.rend(); ++sub)
            walk.pending.push_back(std::move(*sub));
        // Tested after a whole directory, so the count can overshoot: with a cap of 100, 90
        // counted and 50 files here, it returns at 140. The subdirectories are pushed before this,
        // or a later call would miss them.
        if (cap > 0 && walk.count > cap)
            return;
    }
    walk.done = true;
}

}  // namespace tolvane
