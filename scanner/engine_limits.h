#pragma once

#include "utils/settings.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

class Config;

// The limits the engine is run with, on demand and in real time alike: the one place
// that turns the settings into engine options.
struct EngineLimits {
    static constexpr int DEFAULT_FILE_SIZE_MB = settings::max_file_size_mb.fallback;
    // The engine takes at most 4 GiB - 1 per file.
    static constexpr int MAX_FILE_SIZE_MB = 4095;
    // Deeper than any real tree; the program's own walks stop only at loops.
    static constexpr int DIRECTORY_DEPTH = 4096;

    int file_size_mb = DEFAULT_FILE_SIZE_MB;

    // max_file_size_mb of the settings, kept within what the engine accepts.
    static EngineLimits from_config(const Config &config);

    // Data looked at per file, archive contents included: twice the file limit, so an
    // archive as large as the limit still has room to be unpacked.
    int scan_size_mb() const;
    qint64 file_size_bytes() const { return qint64(file_size_mb) * 1024 * 1024; }

    // clamscan options. The engine is asked to report what its limits stopped and
    // encrypted archives, so that nothing it could not look at passes as clean.
    QStringList clamscan_options() const;
    // The same for the private clamd's configuration, one directive a line.
    QStringList clamd_lines() const;
};

// Why a file was not fully scanned.
enum class UnscannedReason {
    TooLarge,  // larger than the size limit (or its data past the scan-size limit)
    TooDeep,  // archives nested deeper than the engine goes
    TooManyFiles,  // more files inside than the engine unpacks
    Encrypted,  // an encrypted archive or document
    OtherLimit,  // another of the engine's limits (scan time, mail parts)
    Unreadable,  // the file could not be opened
    FolderUnreadable,  // a folder could not be entered
    Gone,  // removed before the engine read it
    EngineFailed,  // the engine answered with an error for this file
    NotRegularFile,  // a pipe, a device or a socket: nothing a scan can read
};

// What the engine said about one file.
struct EngineVerdict {
    // Skipped: passed over, not a file the engine read (a link it does not follow, an
    // empty file); not counted as scanned, as the engine does not count it.
    enum class Kind { Clean, Threat, NotFullyScanned, Excluded, Skipped, Error };
    Kind kind = Kind::Clean;
    QString signature;  // Threat: the signature's name; NotFullyScanned: the engine's alert, if any
    UnscannedReason reason = UnscannedReason::TooLarge;  // NotFullyScanned only
    QString message;  // Error: the engine's words
};

// Reads the engine's answer for one file: the text after "<path>: " in clamscan's
// output and in clamd's replies ("OK", "<signature> FOUND", "Access denied",
// "Can't open directory.", "<why> ERROR", "Excluded").
EngineVerdict classify_engine_result(QByteArrayView result);

// Stable name of a reason (for the history file and logs) and back.
QString unscanned_reason_id(UnscannedReason reason);
std::optional<UnscannedReason> unscanned_reason_from_id(const QString &id);

}  // namespace tolvane
