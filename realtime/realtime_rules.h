#pragma once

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
    qint64 max_file_size_bytes = 0;  // 0: no limit

    static RealtimeFilter from_config(const Config &config);

    // A folder of excluded_paths, or anything below one.
    bool is_excluded_path(const QString &path) const;
    bool has_excluded_extension(const QString &file_name) const;
    bool is_too_large(qint64 size) const { return max_file_size_bytes > 0 && size > max_file_size_bytes; }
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
    QString log_file;
    bool scan_archives = true;
};
QByteArray clamd_config_text(const ClamdSettings &settings);

// A socket path must fit into sockaddr_un (107 bytes and a terminator).
bool socket_path_fits(const QString &path);

// One reply of clamd in a session, "<id>: <path>: <result>", split into id and the
// per-file line, which has the same form as clamscan's ("<path>: OK", "<path>: <sig> FOUND").
struct SessionReply {
    int id = 0;
    QByteArray line;
};
std::optional<SessionReply> parse_session_reply(const QByteArray &reply);

}  // namespace tolvane
