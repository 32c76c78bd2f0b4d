#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// Path helpers shared by the two folder watchers.
namespace tolvane::folder_tree {

QString join(const QString &folder, const QString &name);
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
bool below(const QString &path, const QString &folder);
// Every real folder of the tree, top-down, at most max_depth levels below root when
// max_depth >= 0; linked folders are not entered.
QStringList folders_of_tree(const QString &root, const std::function<bool(const QString &)> &skip, int max_depth = -1);
qint64 now_ns();
// When the file last changed in a way a watch reports: written (mtime) or moved,
// linked, made (ctime).
qint64 changed_ns(const QByteArray &path);

}  // namespace tolvane::folder_tree
