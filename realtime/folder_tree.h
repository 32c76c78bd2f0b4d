#pragma once

#include <QByteArray>
#include <QList>
#include <functional>

// Path helpers shared by the two folder watchers. Folders travel as their exact bytes:
// a name that is not UTF-8 decodes to U+FFFD, and the text names another folder or none.
namespace tolvane::folder_tree {

QByteArray join(const QByteArray &folder, const QByteArray &name);

// One entry of a folder, named by its exact bytes: names that are not UTF-8 keep them.
struct Entry {
    QByteArray path;
    bool is_dir = false;
    qint64 size = 0;
    qint64 mtime_ms = 0;
};
// The real folders and regular files directly in folder; links are left out.
QList<Entry> list_entries(const QByteArray &folder);
// path is folder or lies below it.
bool below(const QByteArray &path, const QByteArray &folder);
// A folder (or a link to one) is at exactly these bytes.
bool is_dir(const QByteArray &path);
// The folder holding path ("/" for a folder at the top).
QByteArray parent_of(const QByteArray &path);
// Every real folder of the tree, top-down, at most max_depth levels below root when
// max_depth >= 0; linked folders are not entered.
QList<QByteArray> folders_of_tree(
    const QByteArray &root, const std::function<bool(const QByteArray &)> &skip, int max_depth = -1);
qint64 now_ns();
// When the file last changed in a way a watch reports: written (mtime) or moved,
// linked, made (ctime).
qint64 changed_ns(const QByteArray &path);

}  // namespace tolvane::folder_tree
