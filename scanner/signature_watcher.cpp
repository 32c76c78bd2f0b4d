#include "scanner/signature_watcher.h"

#include "scanner/signature_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <sys/stat.h>

namespace tolvane {

SignatureWatcher::SignatureWatcher(QStringList folders, QObject *parent, int settle_ms)
    : QObject(parent)
    , _folders(std::move(folders))
    , _watcher(new QFileSystemWatcher(this))
{
    _settle.setSingleShot(true);
    _settle.setInterval(settle_ms);
    connect(&_settle, &QTimer::timeout, this, &SignatureWatcher::_check);
    // Every event restarts the wait: a copy in progress is judged once it is quiet.
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { _settle.start(); });
    connect(_watcher, &QFileSystemWatcher::fileChanged, this, [this] { _settle.start(); });
    _look_again.setInterval(LOOK_AGAIN_MS);
    connect(&_look_again, &QTimer::timeout, this, &SignatureWatcher::_check);
    _look_again.start();
    _known = _fingerprint();
    _arm();
}

void SignatureWatcher::take_as_known()
{
    _known = _fingerprint();
    _arm();
}

void SignatureWatcher::hold(bool held)
{
    _held = held;
    if (!held)
        _settle.start();
}

void SignatureWatcher::_arm()
{
    // The folders and their signature files: a file written over in place changes no
    // folder. A replaced file is a new one to watch.
    QStringList wanted;
    for (const QString &folder : _folders) {
        if (!QFileInfo(folder).isDir())
            continue;
        wanted << folder;
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries)
            if (is_signature_file_name(entry.fileName()))
                wanted << entry.filePath();
    }
    const QStringList watched = _watcher->directories() + _watcher->files();
    if (!watched.isEmpty())
        _watcher->removePaths(watched);
    if (!wanted.isEmpty())
        _watcher->addPaths(wanted);
}

void SignatureWatcher::_check()
{
    _arm();
    if (_held)
        return;
    const QStringList now = _fingerprint();
    if (now == _known)
        return;
    _known = now;
    emit changed();
}

QStringList SignatureWatcher::_fingerprint() const
{
    // Name, identity, size and change time of each signature file: a file renamed into
    // place or written over differs in one of them.
    QStringList prints;
    for (const QString &folder : _folders) {
        const QFileInfoList entries
            = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &entry : entries) {
            if (!is_signature_file_name(entry.fileName()))
                continue;
            struct stat st { };
            if (::stat(QFile::encodeName(entry.filePath()).constData(), &st) != 0)
                continue;
            prints << QStringLiteral("%1 %2:%3 %4 %5.%6 %7.%8")
                          .arg(entry.filePath())
                          .arg(st.st_dev)
                          .arg(st.st_ino)
                          .arg(st.st_size)
                          .arg(st.st_mtim.tv_sec)
                          .arg(st.st_mtim.tv_nsec)
                          .arg(st.st_ctim.tv_sec)
                          .arg(st.st_ctim.tv_nsec);
        }
    }
    return prints;
}

}  // namespace tolvane
