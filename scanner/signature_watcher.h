#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

class QFileSystemWatcher;

namespace tolvane {

// Tells when the signature files a scan would load change from outside the program:
// the system's freshclam service replacing a database, a user copying their own
// signatures into the program's folder. Events are let settle (freshclam writes a
// file, then renames it) and a change is told only when the files really differ.
// A slow look catches what the watches miss (a folder made later, a lost watch).
class SignatureWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr int SETTLE_MS = 1500;
    static constexpr int LOOK_AGAIN_MS = 30000;

    SignatureWatcher(QStringList folders, QObject *parent = nullptr, int settle_ms = SETTLE_MS);

    // The files as they are now count as known: the program changed them itself and
    // has told everyone already.
    void take_as_known();
    // While held (an update of our own is writing), changes wait; let go, they are looked
    // at once they settle.
    void hold(bool held);

signals:
    void changed();

private:
    void _arm();
    void _check();
    QStringList _fingerprint() const;

    const QStringList _folders;
    QFileSystemWatcher *_watcher;
    QTimer _settle;
    QTimer _look_again;
    QStringList _known;
    bool _held = false;
};

}  // namespace tolvane
