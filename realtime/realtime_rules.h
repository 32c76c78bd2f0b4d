#pragma once

#include "utils/private_dir.h"

#include "scanner/engine_limits.h"
#include "utils/platform.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

class Config;

// Which files real-time protection leaves alone, read from the settings once per start.
struct RealtimeFilter {
    QStringList excluded_paths;  // cleaned absolute folders
    QStringList excluded_extensions;  // lower case, each with its leading dot

    static RealtimeFilter from_config(const Config &config);

    // A folder of excluded_paths, or anything below one.
    bool is_excluded_path(const QString &path) const;
    // The same for an absolute, clean path as its exact bytes. The rules are text, so
    // they are matched as their UTF-8 bytes: a path is excluded only when its own bytes
    // lie within a rule's. A name that is not UTF-8 merely decodes like a rule (U+FFFD
    // stands for any invalid byte) and is not excluded by it.
    bool is_excluded_path(const QByteArray &path) const;
    bool has_excluded_extension(const QString &file_name) const;
};

// ".part", ".crdownload", ".download": a browser is still writing it.
bool is_partial_download(const QString &file_name);

// True when path is folder itself or lies below it (both cleaned, absolute).
bool path_is_within(const QString &path, const QString &folder);

// The desktop's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs when it names one,
// else <home>/Downloads (<USERPROFILE>\Downloads on Windows).
QString downloads_folder(const Platform &platform);
// XDG_DOWNLOAD_DIR read from the text of a user-dirs.dirs file; empty when it is absent.
QString xdg_download_dir(const QString &user_dirs_text, const QString &home);
// Where desktops mount removable media for this user.
QStringList default_removable_roots(const Platform &platform);

// What the private clamd is told in its generated configuration.
struct ClamdSettings {
    QString socket_path;
    QString database_dir;  // empty: the engine's own default
    // Where the program writes what clamd prints. Not given to clamd: a distribution's
    // confinement of clamd lets it write only a few system folders (and /tmp).
    QString log_file;
    QString temp_dir;  // clamd's scratch folder (unpacked archives); empty: its default
    bool scan_archives = true;
    EngineLimits limits;
};
QByteArray clamd_config_text(const ClamdSettings &settings);

// The engine's scanning threads: one per core, at least two.
int engine_threads();

// A socket path must fit into sockaddr_un (107 bytes and a terminator).
bool socket_path_fits(const QString &path);

// How long the engine may take for a file of `size` bytes before it counts as hung:
// seconds, growing with the size.
int answer_deadline_ms(qint64 size);

// Whether an AppArmor profile text lets the confined program write `path`: some
// rule naming it has a write permission (w or a), and no deny rule names it.
// Understands the glob forms profiles use (*, **, ?, [...], {a,b}) and the
// variables @{HOME}, @{HOMEDIRS}, @{PROC} and @{run}; a rule with any other
// variable counts as not matching.
bool apparmor_allows_write(const QString &profile_text, const QString &path, const QString &home);

// What identifies one state of a file: where it lives and what it holds as far as
// the file system tells without reading it.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 mtime_ns = 0;
    qint64 ctime_ns = 0;
    bool regular = false;  // a regular file, not a link
    bool operator==(const FileStamp &) const = default;
    // The same file with the same contents as far as device, inode, size and
    // modification time show (a rename or a change of owner keeps it the same).
    bool same_contents(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
};
// The stamp of path itself (links are not followed); nothing when it is gone.
std::optional<FileStamp> file_stamp(const QString &path);
// The same for a path as its exact bytes.
std::optional<FileStamp> file_stamp(const QByteArray &path);

// One reply of clamd in a session, "<id>: <path>: <result>", split into id and the
// per-file line, which has the same form as clamscan's ("<path>: OK", "<path>: <sig> FOUND").
struct SessionReply {
    int id = 0;
    QByteArray line;
};
std::optional<SessionReply> parse_session_reply(const QByteArray &reply);

}  // namespace tolvane
