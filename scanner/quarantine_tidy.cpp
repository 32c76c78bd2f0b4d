// The quarantine store's start-up work, beside the program's start-up: the folder's
// files made private, copies a crash left unfinished removed, entries an earlier
// version left readable sealed with their mode recorded.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_entry.h"
#include "scanner/quarantine_store.h"
#include "utils/atomic_file.h"
#include "utils/fs_path.h"
#include "utils/private_files.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

QuarantineStore::QuarantineStore(QString quarantine_dir, Platform platform)
    : _dir(std::move(quarantine_dir))
    , _platform(std::move(platform))
    , _tidy_done(_tidied.get_future().share())
{
    try {
        _tidy_thread = std::thread([this] { _tidy(); });
    } catch (const std::system_error &) {
        _tidy();  // no thread to be had: done here, as start-up goes on
    }
}

QuarantineStore::~QuarantineStore()
{
    if (_tidy_thread.joinable())
        _tidy_thread.join();
}

void QuarantineStore::wait_until_tidy() const
{
    _tidy_done.wait();
}

void QuarantineStore::_tidy()
{
    {
        std::lock_guard lock(_mutex);
        // The entries keep their mode until it is in their record (below).
        QStringList problems
            = make_tree_private(_dir, [](const QString &path) { return path.endsWith(QStringLiteral(".quarantine")); });
        _remove_unfinished_copies();
        problems << _seal_entries_locked();
        for (const QString &problem : problems)
            qCWarning(tolvane_log).noquote() << QStringLiteral("Quarantine entry left as it is: ") + problem;
    }
    _tidied.set_value();
}

void QuarantineStore::_remove_unfinished_copies()
{
#ifdef Q_OS_UNIX
    // A copy that never got its name: a crash came first, and the original it was made
    // from is still where it was.
    const QStringList names = QDir(_dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QByteArray bytes = path_bytes(name);
        if (!bytes.startsWith(kCopyingPrefix))
            continue;
        const QByteArray path = path_bytes(_entry_path(name));
        struct stat st = {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlink(path.constData()) != 0)
            qCWarning(tolvane_log).noquote() << QStringLiteral("Cannot remove the unfinished copy %1: %2")
                                                    .arg(display_path(path), errno_text(errno));
    }
#endif
}

QStringList QuarantineStore::seal_entries()
{
    wait_until_tidy();
    std::lock_guard lock(_mutex);
    return _seal_entries_locked();
}

QStringList QuarantineStore::_seal_entries_locked()
{
    QStringList problems;
#ifdef Q_OS_UNIX
    const QStringList names = QDir(_dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!is_entry_name(name))
            continue;
        const QByteArray entry = path_bytes(_entry_path(name));
        struct stat st = {};
        if (::lstat(entry.constData(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & (S_IRWXG | S_IRWXO)))
            continue;
        // The mode goes into the record before it changes, so a restore can put it back.
        // A record that is not one (a pipe, a link, far too large) is left as it is.
        const QString meta = _entry_path(metadata_name(name));
        const RecordRead read = read_quarantine_record(path_bytes(meta));
        if (read.state != RecordState::Absent && read.state != RecordState::Read) {
            problems << QStringLiteral("%1: %2").arg(meta, read.error);
            continue;
        }
        QuarantineRecord record = read.record;
        if (!record.mode) {
            record.mode = st.st_mode & 07777;
            if (const WriteStatus written = write_file_atomically(meta, record.to_bytes()); !written) {
                problems << written.error;
                continue;
            }
        }
        QString why;
        seal_quarantined_file(entry, &why);
        if (!why.isEmpty())
            problems << QStringLiteral("%1: %2").arg(display_path(entry), why);
    }
#endif
    return problems;
}

}  // namespace tolvane
