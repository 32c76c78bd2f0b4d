/*
 * Sets up a scene of small files and, on the first read of the threat file, swaps that file or its
 * folder for something else, so tests can check what the quarantine then touched. The constructor
 * stages the files; arm() sets an inotify watch, moves the threat into the scanned folder and
 * starts a thread that runs _attack() once. The checks afterwards compare file contents and
 * quarantine records with what the swap leaves behind. _stop and _fired are atomic because they
 * pass between the threads.
 */
#include "support/swap_attack.h"

#include "scanner/quarantine_store.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

const QByteArray kVictimContent = "the victim's own data\n";
const QByteArray kCleanContent = "a clean file\n";

QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

SwapScene::SwapScene(const QString &base, const QString &scanned_dir, Kind kind_)
    : kind(kind_)
    , scanned(scanned_dir)
    , threat(scanned_dir + QStringLiteral("/sub/threat.com"))
    , victim(base + QStringLiteral("/victim/threat.com"))
    , clean(base + QStringLiteral("/other/clean.txt"))
    , _staged_sub(base + QStringLiteral("/staged/sub"))
{
    // Made outside the scanned folder: real-time protection would scan it at once,
    // before the attacker is in place.
    write_eicar(_staged_sub + QStringLiteral("/threat.com"));
    write_file(victim, kVictimContent);
    write_file(clean, kCleanContent);
}

SwapScene::~SwapScene()
{
    // The watcher polls for at most 50 ms at a time, so it soon sees _stop. It must be joined
    // before the descriptor it polls is closed.
    _stop = true;
    if (_watcher.joinable())
        _watcher.join();
    if (_inotify >= 0)
        ::close(_inotify);
}

bool SwapScene::arm()
{
    _inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const QByteArray staged_threat = QFile::encodeName(_staged_sub + QStringLiteral("/threat.com"));
    // Set while the file is still staged, so no read after the move is missed. The staged and
    // scanned folders must share a filesystem, and a filled sub folder must not be there already,
    // or rename() fails and arm() returns false.
    if (_inotify < 0 || ::inotify_add_watch(_inotify, staged_threat.constData(), IN_ACCESS) < 0)
        return false;
    // The watch follows the file, which comes into the scanned folder with its own folder.
    if (!QDir().mkpath(scanned)
        || ::rename(QFile::encodeName(_staged_sub).constData(),
               QFile::encodeName(scanned + QStringLiteral("/sub")).constData())
            != 0)
        return false;
    _watcher = std::thread([this] {
        while (!_stop) {
            pollfd wait { _inotify, POLLIN, 0 };
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            char buffer[4096];
            if (::read(_inotify, buffer, sizeof buffer) > 0) {
                _attack();
                return;
            }
        }
    });
    return true;
}

void SwapScene::_attack()
{
    const QByteArray sub = QFile::encodeName(scanned + QStringLiteral("/sub"));
    if (kind == Kind::FolderToLink) {
        const QByteArray target = QFile::encodeName(QFileInfo(victim).absolutePath());
        // Swapped in one step, so no one sees the name missing in between.
        const QByteArray link = sub + ".link";
        // RENAME_EXCHANGE needs both names to exist, hence the link is made first. After the
        // exchange, sub is the link and sub.link the real folder, which then becomes sub.old.
        // _fired is set only if all three steps work.
        if (::symlink(target.constData(), link.constData()) == 0
            && ::renameat2(AT_FDCWD, link.constData(), AT_FDCWD, sub.constData(), RENAME_EXCHANGE) == 0
            && ::rename(link.constData(), (sub + ".old").constData()) == 0)
            _fired = true;
    } else if (::rename(QFile::encodeName(clean).constData(), QFile::encodeName(threat).constData()) == 0) {
        _fired = true;
    }
}

QString SwapScene::check_nothing_else_moved() const
{
    // A missing file reads as empty, which differs from the expected content, so a moved file is
    // reported as well as a changed one.
    if (read_all(victim) != kVictimContent)
        return QStringLiteral("the victim %1 was moved or changed").arg(victim);
    if (kind == Kind::FolderToLink) {
        if (!QFileInfo(scanned + QStringLiteral("/sub")).isSymLink())
            return QStringLiteral("the link in place of the folder is gone");
        return {};
    }
    if (read_all(threat) != kCleanContent)
        return QStringLiteral("the clean file renamed onto %1 was moved").arg(threat);
    return {};
}

QStringList SwapScene::stray_records(const QString &quarantine_dir, const QByteArray &allowed) const
{
    QStringList stray;
    for (const QString &meta : QDir(quarantine_dir).entryList({ QStringLiteral("*.meta") }, QDir::Files)) {
        // The record's path, without the members that follow it.
        const QByteArray record
            = QuarantineRecord::from_bytes(read_all(quarantine_dir + QLatin1Char('/') + meta)).path.bytes();
        // Compared as bytes, since a path need not be valid UTF-8; the conversion below is for the
        // report.
        if (record != allowed)
            stray << QString::fromUtf8(record);
    }
    return stray;
}

QList<QByteArray> SwapScene::quarantined_contents(const QString &quarantine_dir)
{
    QList<QByteArray> contents;
    for (const QString &entry : QDir(quarantine_dir).entryList({ QStringLiteral("*.quarantine") }, QDir::Files))
        contents << read_all(quarantine_dir + QLatin1Char('/') + entry);
    return contents;
}

}  // namespace tolvane::test
