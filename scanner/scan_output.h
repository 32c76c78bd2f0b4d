#pragma once

#include "scanner/engine_limits.h"
#include "utils/fs_path.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tolvane {

// What one event of a scan run reports. Unknown only from scan_file.
enum class ScanStatus { Scanning, Infected, Unscanned, Complete, Error, Unknown };

// Why a root failed. Described: `message` holds the engine's or the system's own words.
// The others are told in the interface language where they are shown, each with the
// engine's words in `message` when it gave any: EngineExited with `exit_code`;
// EngineError, the engine said it failed ("ERROR:").
enum class ScanError { None, PathMissing, EngineMissing, EngineCrashed, EngineExited, EngineError, Described };

// One step of a scan run as its consumer sees it. `progress` reads 0 where an event
// has none (the Unknown result of scan_file); `threat` is set only on Infected
// events; `error` (and, when Described, `message`) only on Error events;
// `files_scanned` only on closing events (Complete, and Error once the engine has
// run), the count of the whole run.
// An Unscanned event names a file the engine did not look at in full (its limits,
// encryption) or could not read at all, with `unscanned` saying why; it is no threat.
// `path` holds the exact bytes of the file a result is about, and only when the line
// is attributed to a file the run scanned: it is the one field to act on; `file` is
// for showing.
struct ScanEvent {
    QString file;
    int progress = 0;
    std::optional<QString> threat;
    ScanStatus status = ScanStatus::Scanning;
    ScanError error = ScanError::None;
    QString message;
    qint64 files_scanned = 0;
    FilePath path;
    std::optional<UnscannedReason> unscanned;
    // Closing events: files and folders of the whole run that were not fully scanned.
    qint64 files_unscanned = 0;
    // EngineExited: the status the engine ended with.
    int exit_code = 0;

    bool operator==(const ScanEvent &) const = default;
};

// A path in its normalised text form: separators unified (backslashes on Windows),
// no "." or doubled separators, no trailing separator except at a root.
QString normalised_path(const QString &path, bool windows);

// What goes into an engine command line besides the targets.
struct ScanCommand {
    QString clamscan_path;
    // Passed as --database only when not empty (the caller decides: only when the
    // directory holds an entry).
    QString database_dir;
    // Folders whose whole subtree the engine skips.
    QStringList excluded_paths;
    bool scan_archives = true;
    // Paths of the excluded folders use Windows separators.
    bool windows = false;
    // Follow links to files inside the targets too (a folder of links made by the run).
    bool follow_file_links = false;
    EngineLimits limits;
    // The engine's scratch folder (archives are unpacked there); empty: its default.
    QString temp_dir;
};

// The full argument list (program first) for scanning the given targets. The
// targets stand after "--", so no path can be taken for an option. Paths holding a
// line break are left out (their result lines could pass for other files'), except
// in a run over links, which is how such files are scanned.
QStringList build_scan_command(const ScanCommand &command, const QStringList &targets);

// POSIX extended regular expression that matches exactly `folder` and every path
// below it, as the engine's --exclude-dir expects.
QString exclude_dir_pattern(const QString &folder, bool windows);

// Percentage of a run after `lines` output lines against `total` counted files,
// at most 99 (only the closing event reaches 100).
int scan_progress(qint64 lines, qint64 total);

// What a run has learnt from its output so far; owned by the run (or by any caller
// that parses engine output of its own, e.g. a batch scan).
struct ScanLineState {
    QString root;  // scan root: `file` of lines that name no file
    // Absolute roots as bytes: a result line counts only for a path that is one of
    // them or lies below one. None: no line is attributed.
    QList<QByteArray> roots;
    // Optional last word on a result under a root: the path to act on (the same, or
    // the file a link of the run stands for), or nothing to leave it unattributed.
    std::function<std::optional<QByteArray>(const QByteArray &path, bool threat)> resolve;
    // Sees each line that could not be attributed (to be logged, never acted on).
    std::function<void(const QByteArray &line)> on_unattributed;
    qint64 total = 1;  // counted files the progress is measured against
    qint64 lines = 0;  // non-blank output lines read
    // Per-file result lines (clean, infected, stopped by a limit); not the files the
    // engine could not read, which are counted in files_unscanned only.
    qint64 files_scanned = 0;
    qint64 files_unscanned = 0;  // "unscanned" results: limits, encryption, access
    QStringList engine_errors;  // texts of the engine's "ERROR:" lines (the non-empty ones)
    bool engine_failed = false;  // an "ERROR:" line came, with or without words
    // The engine could not make its scratch folder: it then answers "OK" for files it
    // never looked into, so nothing of the run counts as clean.
    bool scratch_failed = false;
    QString last_library_error;  // last "LibClamAV Error" line of standard error
    // A line that names a path has been read: an "ERROR:" line after it may be the
    // rest of a file name and no longer counts as the engine's failure.
    bool path_seen = false;
    qint64 unattributed = 0;
};

// Turns one line of the engine's standard output (its exact bytes) into an event and
// updates the state; nothing (and no change) for a blank line. A threat line ends in
// " FOUND", the signature being the text between the last ": " and that ending; a
// result is attributed only under state.roots (and by state.resolve); anything else
// is a "scanning" event with no `path`.
std::optional<ScanEvent> parse_scan_line(QByteArrayView line, ScanLineState &state);
std::optional<ScanEvent> parse_scan_line(const QString &line, ScanLineState &state);

// The event for a result the engine gave for a known file (a per-request answer):
// `result` is the text after the path ("OK", "<signature> FOUND", "<why> ERROR").
// Counts as one output line; state.resolve applies, state.roots does not.
ScanEvent scan_result_event(const QByteArray &path, QByteArrayView result, ScanLineState &state);

// Whether an event is about a file the engine read, in full or in part: what it counts
// as a scanned file (not a folder, a link passed over, or a file it could not open).
bool event_read_a_file(const ScanEvent &event);

// A scan root (its exact bytes; a link is followed) that is neither a folder nor a
// regular file: a pipe, a device, a socket. The engine reads nothing there and would
// end as if it were clean, so it is reported not scanned and not given to the engine.
// Nothing for a root that is a folder, a file, or not there.
std::optional<ScanEvent> not_regular_root_event(const QByteArray &root);

// Takes note of one line of the engine's standard error (its library's errors,
// and its own "ERROR:" lines when it fails before it reads its options). Standard
// error produces no events.
void parse_scan_error_line(const QString &line, ScanLineState &state);

// How the engine process ended.
struct EngineExit {
    enum class Kind { Exited, Crashed };
    Kind kind = Kind::Exited;
    int code = 0;
};

// The closing event of a run whose engine has ended as `exit` says: Complete, or
// Error (Described) when the engine failed (status 2 with an "ERROR:" line, a crash, an
// unknown status).
ScanEvent closing_scan_event(const ScanLineState &state, const EngineExit &exit);

}  // namespace tolvane
