#pragma once

#include <QString>
#include <QStringList>

namespace tolvane {

// A folder only this user can enter: a real folder (not a link), owned by the
// process's user, no access for group or others. `why` says what is wrong.
bool is_private_dir(const QString &dir, QString *why = nullptr);
// A new private folder "<base>/tolvane-XXXXXX" (mkdtemp); empty, with why, on failure.
QString make_private_dir(const QString &base, QString *why = nullptr);

// The name of the file in each such folder that says which process made it: "<pid>
// <start time>" (the start time in clock ticks since boot, as /proc gives it), so a
// later start can tell a folder no running process holds.
extern const char kOwnerFile[];

// Removes the folders "tolvane-XXXXXX" in each of `bases` that are this user's and
// private, and that no running process holds: their maker (kOwnerFile) has ended, or,
// made without that file, they are empty and older than a minute. What they hold goes
// with them. Answers the folders removed.
QStringList sweep_leftover_private_dirs(const QStringList &bases);

// Whether a folder can be made in `dir` now (tried, then removed): a folder that is
// gone, full or closed to us says no, with why.
bool can_make_folder_in(const QString &dir, QString *why = nullptr);

// A private folder for as long as the object lives, removed with all it holds at the
// end: scratch space for a child process that may be killed before it tidies up.
class ScratchDir {
public:
    explicit ScratchDir(const QString &base);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Empty when it could not be made; error() says why.
    const QString &path() const { return _path; }
    const QString &error() const { return _error; }

private:
    QString _path;
    QString _error;
};

}  // namespace tolvane
