#pragma once

#include "utils/platform.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

// Whether a file name has the suffix of a database format the engine loads.
bool is_signature_file_name(const QString &name);

// Whether a folder holds at least one non-empty signature file the engine can load.
// The engine is handed our database folder only then, so a folder left with other
// files (or with nothing) never hides the engine's own database.
bool holds_signatures(const QString &dir);

// Whether a scan would find signatures: the program's own database directory when
// it holds signature files (the engine is given it then), otherwise the engine's own.
bool signatures_available(const QString &database_dir, const QStringList &engine_database_dirs);

// Where the engine looks for signatures when it is given no directory of its own:
// the "database" folder beside a Windows engine, the usual system folders elsewhere;
// with kEngineDatabaseDirsVariable in the environment, the folders it lists (';' on
// Windows, ':' elsewhere; empty: none).
QStringList default_engine_database_dirs(const Platform &platform, const QString &clamscan_path);
inline const QString kEngineDatabaseDirsVariable = QStringLiteral("TOLVANE_ENGINE_DATABASE_DIRS");

// The official databases, in the order they are updated and compared.
const QStringList &official_database_names();  // "main", "daily", "bytecode"

// The signature files a scan loads: for each official database the newer of the copy
// in `database_dir` and the one in `system_dirs` (by the version in its header), and
// every other signature file in `database_dir` beside them. `system_dirs` are
// default_engine_database_dirs(). Empty when `database_dir`
// holds no signatures: the engine then takes its own database as it is.
QStringList scan_signature_files(const QString &database_dir, const QStringList &system_dirs);

// The same set as one folder of links beside `database_dir`, for an engine that takes
// a single database folder (clamd's DatabaseDirectory, clamscan's --database), brought
// up to date by every call. Empty when the engine should use its own database; on a
// system without links, `database_dir` itself when it holds signatures.
QString scan_signature_folder(const QString &database_dir, const QStringList &system_dirs);

// The fixed 512-byte header of a signed container (.cvd, and .cld after incremental
// updates): "ClamAV-VDB:" then build time, version, signature count, functionality
// level, MD5 of the body, digital signature, builder and (optionally) build stamp.
struct CvdHeader {
    static constexpr int SIZE = 512;
    QString build_time;
    qint64 version = 0;
    qint64 signatures = 0;
    qint64 functionality_level = 0;
    QByteArray md5;  // 32 lower-case hex digits
    QByteArray signature;
    QString builder;
    qint64 build_stamp = 0;  // seconds since 1970, when the header carries one
};

// The header when `head` (the first bytes of a file, at least SIZE) holds a complete
// one; otherwise nothing.
std::optional<CvdHeader> parse_cvd_header(const QByteArray &head);

// The header of a file on disk, or nothing when it is missing or not a container.
std::optional<CvdHeader> read_cvd_header(const QString &path);

// When a database was built: its header's build stamp, else its build time text
// ("10 May 2024 12-00 +0000"); nothing when neither can be read.
std::optional<QDateTime> database_build_time(const CvdHeader &header);

// The build time of the daily signatures scans use: the newest daily of `database_dir`
// and `system_dirs`.
std::optional<QDateTime> daily_build_time(const QString &database_dir, const QStringList &system_dirs);

// The user's own signature files in `database_dir` (every non-empty one that is not an
// official database), which a scan loads beside or without the official ones.
int own_signature_files(const QString &database_dir);

// "daily" for "daily.cvd" and "daily.cld": both forms of one database.
QString database_base_name(const QString &file_name);

}  // namespace tolvane
