#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <thread>

namespace tolvane::test {

// A process that can write in a scanned folder and swaps what the scan found for
// something else at the moment the engine first reads the threat (inotify IN_ACCESS).
// The scene lives under `base`: `scanned/sub/threat.com` (the EICAR file), a folder
// `victim` holding a clean `threat.com`, and a clean file `other/clean.txt`.
struct SwapScene {
    enum class Kind {
        FolderToLink,  // scanned/sub becomes scanned/sub.old, scanned/sub a link to victim
        CleanOntoThreat,  // other/clean.txt is renamed onto scanned/sub/threat.com
    };

    SwapScene(const QString &base, const QString &scanned, Kind kind);
    ~SwapScene();
    SwapScene(const SwapScene &) = delete;
    SwapScene &operator=(const SwapScene &) = delete;

    // Starts watching the threat; the attack follows its first read, once.
    bool arm();
    bool fired() const { return _fired.load(); }

    // Everything is where the attack left it: the victim and the clean file untouched,
    // the EICAR file still in its (renamed) folder or replaced only by the clean file.
    // Returns what is wrong, or an empty text.
    QString check_nothing_else_moved() const;
    // Records in `quarantine_dir` that name a path other than `allowed` (may be empty).
    QStringList stray_records(const QString &quarantine_dir, const QByteArray &allowed = {}) const;
    // The contents of the files in the quarantine.
    static QList<QByteArray> quarantined_contents(const QString &quarantine_dir);

    const Kind kind;
    const QString scanned;
    const QString threat;  // scanned/sub/threat.com, the name the engine reports
    const QString victim;  // victim/threat.com
    const QString clean;  // other/clean.txt

private:
    void _attack();

    const QString _staged_sub;  // where `sub` is made, until arm() moves it in
    int _inotify = -1;
    std::thread _watcher;
    std::atomic<bool> _stop { false };
    std::atomic<bool> _fired { false };
};

}  // namespace tolvane::test
