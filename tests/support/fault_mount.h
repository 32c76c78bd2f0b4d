#pragma once

#include <QString>

namespace tolvane::test {

// A small tmpfs mounted over a directory, to make it full or read-only for real.
// Mounting needs root (and a kernel that lets this process mount): check
// available() and skip with why_unavailable() otherwise. Unmounted on destruction.
class FaultMount {
public:
    explicit FaultMount(const QString &dir, const QString &size = QStringLiteral("64k"));
    ~FaultMount();
    FaultMount(const FaultMount &) = delete;
    FaultMount &operator=(const FaultMount &) = delete;

    bool available() const { return _mounted; }
    QString why_unavailable() const { return _why; }

    // Takes every free block with a filler file; undo with make_room().
    bool fill();
    void make_room();
    bool remount_read_only();
    bool remount_read_write();

private:
    QString _dir;
    QString _why;
    bool _mounted = false;
};

}  // namespace tolvane::test
