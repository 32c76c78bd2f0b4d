#pragma once

#include "utils/fs_path.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <utility>

namespace tolvane {

// Device and inode: which file a descriptor or a directory entry is, whatever its name.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool valid = false;

    bool operator==(const FileIdentity &) const = default;
};

// An owned descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : _fd(fd)
    {
    }
    UniqueFd(UniqueFd &&other) noexcept
        : _fd(std::exchange(other._fd, -1))
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return _fd; }
    bool is_open() const { return _fd >= 0; }
    int release() { return std::exchange(_fd, -1); }
    void reset(int fd = -1);

private:
    int _fd = -1;
};

// Why a file could not be opened as a scan must open it.
enum class OpenFailure {
    None,
    Missing,  // nothing at the name, or a folder on the way is gone
    NotPlain,  // a link on the way or at the name, or not a regular file
    Other,  // permissions, limits, ...
};

// Opens the folder `path` (absolute) without following a link anywhere on the way,
// for use as the base of *at calls. Sets errno and returns no descriptor on failure
// (ELOOP or ENOTDIR: a link or a file stood on the way). Links the system made (owned
// by root in a folder only root may write) are followed, unless this process is root.
UniqueFd open_folder_no_links(const QByteArray &path);

// A file opened for scanning: every folder on the way reached without links, the
// file itself not a link, opened without blocking on a device or pipe and kept only
// when it is a regular file. Its identity is what a later action must find again.
class ScannedFile {
public:
    static ScannedFile open(const QByteArray &path);
    // Takes an open descriptor (e.g. one the scan already holds).
    static ScannedFile adopt(UniqueFd fd, QByteArray path);

    bool is_open() const { return _fd.is_open(); }
    int fd() const { return _fd.get(); }
    const FileIdentity &identity() const { return _identity; }
    const FilePath &path() const { return _path; }
    OpenFailure failure() const { return _failure; }
    const QString &error() const { return _error; }

private:
    UniqueFd _fd;
    FileIdentity _identity;
    FilePath _path;
    OpenFailure _failure = OpenFailure::None;
    QString _error;
};

// The identity of the open descriptor `fd`, or an invalid one.
FileIdentity identity_of(int fd);
// The identity of the entry `name` in the folder `dir_fd`, links not followed.
FileIdentity identity_at(int dir_fd, const QByteArray &name);

}  // namespace tolvane
