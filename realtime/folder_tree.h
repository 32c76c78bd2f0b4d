#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// Path helpers shared by the two folder watchers.
namespace tolvane::folder_tree {

QString join(const QString &folder, const QString &name);
// path is folder or lies below it.
bool below(const QString &path, const QString &folder);
// Every real folder of the tree, top-down, at most max_depth levels below root when
// max_depth >= 0; linked folders are not entered.
QStringList folders_of_tree(const QString &root, const std::function<bool(const QString &)> &skip, int max_depth = -1);
qint64 now_ns();
// When the file last changed in a way a watch reports: written (mtime) or moved,
// linked, made (ctime).
qint64 changed_ns(const QString &path);

}  // namespace tolvane::folder_tree
