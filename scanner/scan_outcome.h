#pragma once

#include "scanner/scan_output.h"

#include <QList>
#include <QString>

namespace tolvane {

// A root of a scan that could not be scanned, and why (`message`: the engine's or the
// system's words, when `error` is Described).
struct FailedRoot {
    QString path;
    ScanError error = ScanError::Described;
    QString message;
    int exit_code = 0;  // EngineExited

    bool operator==(const FailedRoot &) const = default;
};

// What one on-demand scan came to, told once when it has ended.
struct ScanOutcome {
    // Complete: every root was scanned to its end. Stopped: the user stopped it; what
    // was not reached is not clean. Failed: a root could not be scanned.
    enum class End { Complete, Stopped, Failed };

    qint64 files_scanned = 0;
    int threats_found = 0;
    // Files and folders the engine did not look at in full.
    int not_fully_scanned = 0;
    int duration_seconds = 0;
    End end = End::Complete;
    // Failed without having scanned anything: no root could be scanned, or the worker
    // itself failed (`failure`: the system's words, empty when it gave none).
    bool scanned_nothing = false;
    QString failure;
    QList<FailedRoot> failed_roots;
    // The resident engine (clamd) scanned, rather than the command-line engine.
    bool resident_engine = false;
};

// How the history keeps an end: "complete", "stopped", "failed".
QString to_text(ScanOutcome::End end);

}  // namespace tolvane
