#pragma once

#include "utils/clock.h"

#include <QByteArray>
#include <QString>

namespace tolvane::test {

// The whole file, or empty when it cannot be read.
QByteArray read_all(const QString &path);
// The text the shipped catalogue of `code` holds for `key`, or empty.
QString translation(const QString &code, const char *key);

// A local time written as in the stores ("2025-03-05T03:00:00"); a typo ends the test
// program rather than leave a test running on a made-up time.
LocalDateTime at(const QString &iso);
// Stops the settable clock at that time (Clock::reset() starts it again).
void set_clock(const QString &iso);

// PATH for as long as it lives, so a window or adapter built meanwhile finds (or
// misses) the engine there: `dir` alone, or `dir` in front of the current PATH.
class PathOverride {
public:
    enum Mode { Only, InFront };
    PathOverride(const QString &dir, Mode mode);
    ~PathOverride();
    PathOverride(const PathOverride &) = delete;
    PathOverride &operator=(const PathOverride &) = delete;

private:
    QByteArray _old;
};

}  // namespace tolvane::test
