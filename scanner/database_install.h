#pragma once

#include "scanner/update_result.h"

#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>

namespace tolvane {

using CancelCheck = std::function<bool()>;

// A private folder for one update: made under the temporary directory with mode
// 700 (the place the engine's updater may write to where a profile confines it),
// owned by us, removed with everything in it when the object goes.
class StagingDir {
public:
    // Nothing (and the reason in `error`) when it cannot be made or is not ours alone.
    static std::unique_ptr<StagingDir> create(UpdateReason *error);
    QString path() const { return _dir.path(); }
    QString file(const QString &name) const { return _dir.filePath(name); }

private:
    StagingDir() = default;
    QTemporaryDir _dir { QDir::tempPath() + QStringLiteral("/tolvane-update-XXXXXX") };
};

// How the engine is asked whether it takes a database.
struct EngineVerifier {
    QString sigtool;  // "sigtool --info" must report the file verified
    QString clamscan;  // otherwise: a trial load on an empty file
    std::chrono::milliseconds timeout { 300000 };
    CancelCheck cancelled;
};

// The version in the header of `dir`/<base>.cvd or .cld (the higher), or -1 when
// neither holds a readable header.
qint64 installed_version(const QString &dir, const QString &base);

// Whether a staged database may replace the installed one: a complete header, the
// header's MD5 of the body (.cvd; a .cld is rebuilt locally and carries none that
// fits), a version not lower than the one installed in `installed_dir`, and the
// engine's own verification. None when it passes, otherwise why not.
UpdateReason verify_database(
    const QString &staged_path, const QString &name, const QString &installed_dir, const EngineVerifier &engine);

// The same against the newest version in any of `installed_dirs` (ours and the system's).
UpdateReason verify_database(
    const QString &staged_path, const QString &name, const QStringList &installed_dirs, const EngineVerifier &engine);

// The last error a tool such as sigtool or freshclam printed, without its prefixes.
QString tool_reason(const QByteArray &output);

// Why writing to `path` failed: no space on its disk, else `error` about the path.
UpdateReason write_failure(const QString &path, const QString &error);

// Copies `from` to `to` in pieces, checking `cancelled` between them. None on success.
UpdateReason copy_file(const QString &from, const QString &to, const CancelCheck &cancelled);

// Puts a verified file in place as `dir`/`name`: copied next to it, then renamed
// over it, so a scan sees the old file or the new one, never a part. The other form
// of the same database (.cvd beside a new .cld, or the reverse) is removed after.
UpdateReason install_database(
    const QString &staged_path, const QString &dir, const QString &name, const CancelCheck &cancelled);

// Files that are not signatures but that earlier versions, or the engine's updater
// working on our folder, left in the database folder; and our own unfinished copies.
QStringList stray_database_files(const QString &dir);

}  // namespace tolvane
