#pragma once

#include "scanner/quarantine_store.h"

#include <QDateTime>
#include <QString>

namespace tolvane {

// A record is a path and a few members: anything larger is not one of ours, and is
// neither read whole nor rewritten.
constexpr qint64 kMaxRecordBytes = 8 * 1024;

// How an entry's metadata file was found.
enum class RecordState {
    Absent,  // none: an entry of an earlier version, or its write failed
    Read,
    NotAFile,  // a pipe, a link, a device, a folder: never opened for reading
    TooLarge,
    Unreadable,  // the system refused to read it
};

struct RecordRead {
    RecordState state = RecordState::Absent;
    QuarantineRecord record;  // when Read
    QDateTime modified;  // when Read: the record is written right before the move
    QString error;  // why it was not read, for the log
};

// Reads a record only when it is a regular file of at most kMaxRecordBytes, opened
// without following a link and without waiting (a pipe at the name would hold the
// reader for good). Anything else is reported, not read.
RecordRead read_quarantine_record(const QByteArray &path);

// Why an entry cannot be restored as the file that was quarantined.
enum class EntryDamage {
    None,
    EntryNotAFile,  // the entry is a pipe, a link, a device or a folder
    RecordNotAFile,
    RecordTooLarge,
    RecordUnreadable,
    ShortCopy,  // the entry's size is not the one its record gives
};

// One entry of the quarantine folder as it stands, read without opening the entry.
struct QuarantineEntry {
    QString name;  // "report_1.pdf.quarantine"
    RecordRead record;
    EntryDamage damage = EntryDamage::None;
    // When the file was isolated: the record's time; without one, the entry's own
    // change time (the move).
    QDateTime isolated;

    bool damaged() const { return damage != EntryDamage::None; }
    // For the log: what is wrong, or an empty text.
    QString damage_text() const;
};

// The entry `name` of the quarantine folder `dir`, with its record and whether it is whole.
QuarantineEntry inspect_quarantine_entry(const QString &dir, const QString &name);

// The prefix of the temporary name a copy into the quarantine is written under until
// it is complete. One left by a crash is removed at start-up: the original is still in
// place, since it is removed only after the copy has its name.
extern const QByteArray kCopyingPrefix;

}  // namespace tolvane
