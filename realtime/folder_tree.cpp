/*
 * Lists folders, walks trees and compares paths as raw bytes, using system calls directly on Unix
 * and Qt's file classes elsewhere. The tree walk is built on the one-folder listing and inherits
 * its rule that links are not followed. Failures are not reported: an unreadable folder looks
 * empty and a missing file has change time 0.
 */
#include "realtime/folder_tree.h"

#include "realtime/realtime_rules.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace tolvane::folder_tree {

QByteArray join(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QList<Entry> list_entries(const QByteArray &folder)
{
    QList<Entry> out;
#ifdef Q_OS_UNIX
    // Listed by bytes: a QDir listing turns names that are not UTF-8 into other names.
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return out;
    while (const struct dirent *d = ::readdir(dir)) {
        const QByteArray name(d->d_name);
        if (name == "." || name == "..")
            continue;
        Entry entry { join(folder, name) };
        struct stat st { };
        // lstat describes a link itself, so links fail both tests, as do sockets, pipes and
        // devices. An entry deleted since readdir is skipped as well.
        if (::lstat(entry.path.constData(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            continue;
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.size = qint64(st.st_size);
        entry.mtime_ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        out << entry;
    }
    ::closedir(dir);
#else
    const auto entries
        = QDir(QFile::decodeName(folder))
              .entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &e : entries)
        out << Entry { QFile::encodeName(e.absoluteFilePath()), e.isDir(), e.size(),
            e.lastModified().toMSecsSinceEpoch() };
#endif
    return out;
}

// The added slash keeps siblings apart: "/home/al" does not contain "/home/alice". The root
// already ends in one.
bool below(const QByteArray &path, const QByteArray &folder)
{
    // Only '/' separates: a backslash is part of a name here.
    return path == folder || path.startsWith(folder.endsWith('/') ? folder : folder + '/');
}

// Uses stat, which follows links, unlike the listing above.
bool is_dir(const QByteArray &path)
{
#ifdef Q_OS_UNIX
    struct stat st { };
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
#else
    return QFileInfo(QFile::decodeName(path)).isDir();
#endif
}

// "/a/b" gives "/a", while "/a" gives "/", as does a path without any slash.
QByteArray parent_of(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// Breadth-first through a queue, so each parent precedes its children. A skipped folder drops its
// whole subtree. With max_depth 1 the result is root and its direct subfolders; 0 gives root
// alone, which is listed without checking that it exists.
QList<QByteArray> folders_of_tree(
    const QByteArray &root, const std::function<bool(const QByteArray &)> &skip, int max_depth)
{
    QList<QByteArray> out;
    QList<QPair<QByteArray, int>> pending = { { root, 0 } };
    while (!pending.isEmpty()) {
        const auto [folder, depth] = pending.takeFirst();
        if (skip && skip(folder))
            continue;
        out << folder;
        if (max_depth >= 0 && depth >= max_depth)
            continue;
        for (const Entry &entry : list_entries(folder))
            if (entry.is_dir)
                pending.append({ entry.path, depth + 1 });
    }
    return out;
}

// Wall-clock time, comparable with file times, but in whole milliseconds.
qint64 now_ns()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

qint64 changed_ns(const QByteArray &path)
{
    const auto stamp = file_stamp(path);
    // A rename keeps mtime, so the later of both times is needed to notice it.
    return stamp ? qMax(stamp->mtime_ns, stamp->ctime_ns) : 0;
}

}  // namespace tolvane::folder_tree
