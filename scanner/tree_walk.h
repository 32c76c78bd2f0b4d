#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <filesystem>
#include <functional>
#include <vector>

namespace tolvane {

// Top-down walk counting the non-directory entries of each directory; links to
// directories are neither entered nor counted, unreadable directories and the
// `excluded` folders (with all below them) are skipped. With a cap > 0 it returns as
// soon as the count passes the cap, and a later call with the same walk goes on where
// it stopped. Names are bytes throughout, so every file is seen as it is.
struct TreeWalk {
    std::vector<std::filesystem::path> pending;
    QList<QByteArray> excluded;
    qint64 count = 0;
    bool done = false;
    // Regular files whose path holds a line break (the engine is told to leave them out).
    std::vector<QByteArray> odd_files;
};

TreeWalk start_walk(const QString &path, const QList<QByteArray> &excluded = {});
// One walk over several roots, the first root first.
TreeWalk start_walk(const QStringList &paths, const QList<QByteArray> &excluded = {});
void continue_walk(
    TreeWalk &walk, qint64 cap, const std::function<bool()> &stop, const std::function<void(qint64)> &on_count = {});

// Whether `path` is one of `folders` or lies below one.
bool is_below_any(const QByteArray &path, const QList<QByteArray> &folders);

// Absolute, cleaned bytes of each folder (for walks and attribution).
QList<QByteArray> folder_bytes(const QStringList &folders);

}  // namespace tolvane
