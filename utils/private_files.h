#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace tolvane {

// What the program keeps (settings, the history, logs naming every detection with its
// path, the quarantine) is for the user alone: folders 0700, files 0600.

// Makes `dir` and everything below it private: folders lose every permission bit of
// group and others and keep the owner's (0700 for an ordinary folder), files likewise
// (0600 for an ordinary one). Links below `dir` are neither followed nor changed, and
// what belongs to another user is left as it is. `leave_alone(path)` names files that
// keep their mode (the quarantine's entries, whose mode the quarantine store records
// first) and folders that are made private themselves but not walked (the quarantine,
// which its store walks). Answers what could not be changed, one line per path with the reason. Does
// nothing on Windows, where the data folder lies in the user's own profile.
QStringList make_tree_private(const QString &dir, const std::function<bool(const QString &)> &leave_alone = {});

#ifdef Q_OS_UNIX
// fchmodat(2) that changes a link itself never (it fails on one). Where the system cannot
// tell (no /proc), a plain one: the callers work in folders only the user can change, and
// have just seen a plain file there. Answers 0 or -1 with errno set.
int chmod_without_following(int dir_fd, const char *name, unsigned mode);
#endif

// For the program as a whole, before it creates anything: files it (or an engine it
// starts) creates are 0600 and folders 0700 unless a mode is set on purpose.
void create_files_private();

}  // namespace tolvane
