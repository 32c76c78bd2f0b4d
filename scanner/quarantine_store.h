#pragma once

#include "scanner/scanned_file.h"
#include "utils/fs_path.h"
#include "utils/platform.h"

#include <QString>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane {

// The quarantine directory: suspect files moved in under a changed name, each with a
// metadata file holding its former path. The directory's contents are the whole
// state. Operations are serialised, since the scan page and real-time protection
// both call them; failures are logged and answered with false.
// What a restore did: where the file went, or why it stayed in the quarantine.
struct RestoreOutcome {
    bool ok = false;
    FilePath destination;  // the path the file went to (or would have gone to)
    QString error;  // the failure's description; empty on success
    // The entry is not the whole file that was quarantined (see QuarantineEntry): it
    // stays where it is.
    bool damaged = false;
};

// What an entry's metadata file holds: the former path (its exact bytes) and, since
// entries are kept 0600, the file's own mode; and the file's size, so a copy that is
// not whole is told apart. Stored as the path, then for each further member a NUL
// (which no path holds) and "name=value"; a record of an earlier version is the path
// alone, one of a later version may hold members not known here, which are kept.
struct QuarantineRecord {
    FilePath path;
    std::optional<uint> mode;  // permission bits (07777), put back on restore
    std::optional<qint64> size;  // bytes of the file when it was quarantined
    QList<QByteArray> other_members;  // "name=value" as read, written back unchanged

    QByteArray to_bytes() const;
    static QuarantineRecord from_bytes(const QByteArray &bytes);
};

// Makes a quarantined file the user's alone (0600) and answers its mode before; nothing
// for what is not a plain file, which keeps its mode.
std::optional<uint> seal_quarantined_file(const QByteArray &path, QString *why);

// What the quarantine did with a file a scan found.
enum class QuarantineOutcome {
    Moved,
    // What stands at the name is not the file that was scanned (or is reached through a
    // link now): left where it is.
    Changed,
    Failed,
};

class QuarantineStore {
public:
    // Entries left readable by an earlier version are made 0600 from here, their mode
    // kept, and copies a crash left unfinished are removed: on a thread of the store's
    // own, so a large quarantine does not hold start-up back. Every operation waits for it.
    QuarantineStore(QString quarantine_dir, Platform platform);
    ~QuarantineStore();
    QuarantineStore(const QuarantineStore &) = delete;
    QuarantineStore &operator=(const QuarantineStore &) = delete;
    // Returns once that start-up work has ended.
    void wait_until_tidy() const;

    bool quarantine_file(const QString &file_path);
    bool delete_file(const QString &file_path);
    // The same for a path given as its exact bytes (as a scan reports it).
    bool quarantine_path(const FilePath &file_path);
    // Moves the scanned file, and only it: the entry at its name must be the file of
    // the scanned descriptor (same device and inode), its folder reached without
    // links. Anything else found there, before or after the move, is left in place.
    QuarantineOutcome quarantine_scanned(const ScannedFile &file);
    // The same for several files at once, answered in their order: the disk is waited
    // for once for the whole group, and none of them is done before all are safe.
    std::vector<QuarantineOutcome> quarantine_scanned(const std::vector<const ScannedFile *> &files);
    bool delete_path(const FilePath &file_path);
    bool restore_from_quarantine(const QString &entry_name);
    RestoreOutcome restore(const QString &entry_name);
    // Where restore() would put the entry now, as the file system names it (empty for
    // a name that is no entry): the record as it stands, beside what stands there.
    FilePath restore_destination(const QString &entry_name);
    bool delete_from_quarantine(const QString &entry_name);

    const QString &quarantine_dir() const { return _dir; }
    // Where an entry without metadata goes back to.
    QString download_dir() const;

    // `name` with the counter k inserted before its last extension (k = 0: the name
    // itself): report.pdf → report_1.pdf, archive.tar.gz → archive.tar_1.gz.
    static QString numbered_name(const QString &name, int k);
    static QByteArray numbered_name(const QByteArray &name, int k);
    // numbered_name(name, k) + suffix when that fits the file system's 255-byte name
    // limit; otherwise its start, a short part derived from `unique` (the full
    // original path), the counter and the extension, within the limit.
    static QString fitted_name(const QString &name, int k, const QString &suffix, const QByteArray &unique = {});
    static constexpr qsizetype kMaxNameBytes = 255;
    // The first of numbered_name(name, 0, 1, …) + suffix for which `taken` is false.
    static QString first_free_name(
        const QString &name, const QString &suffix, const std::function<bool(const QString &)> &taken);
    // A plain file name ending in ".quarantine" (with something before it).
    static bool is_entry_name(const QString &entry_name);
    // report.pdf.quarantine → report.pdf.meta
    static QString metadata_name(const QString &entry_name);

    // Makes every entry 0600 that is not yet, recording its mode first where the record
    // lacks it. Answers what could not be done.
    QStringList seal_entries();

private:
    // The start-up work: the folder's files private, unfinished copies removed, entries sealed.
    void _tidy();
    QStringList _seal_entries_locked();
    // Removes copies a crash left under their temporary name (kCopyingPrefix).
    void _remove_unfinished_copies();
    // Moves the entry file `entry` to `target`, the target's folder reached without links.
    QString _move_out(const QByteArray &entry, const QByteArray &target) const;
    QString _entry_path(const QString &name) const;
    QString _normalised(const QString &path) const;
    QString _file_name(const QString &path) const;
    QString _parent(const QString &path) const;
    // The target of a restore of `entry` with metadata file `meta`; empty, with
    // `error`, when the record cannot be read.
    QByteArray _restore_target(
        const QString &entry, const QString &meta, QString *error, std::optional<uint> *mode = nullptr) const;

    const QString _dir;
    const Platform _platform;
    std::mutex _mutex;
    std::promise<void> _tidied;
    const std::shared_future<void> _tidy_done;
    std::thread _tidy_thread;
};

// Moves `from` to `to` without ever replacing something at `to`. Across file systems
// the content, permission bits and times are copied and the source removed; a
// failure leaves the source where it was. Returns the failure's description, or an
// empty text on success.
QString move_file_no_replace(const QString &from, const QString &to);
QString move_path_no_replace(const QByteArray &from, const QByteArray &to);

}  // namespace tolvane
