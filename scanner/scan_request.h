#pragma once

#include "scanner/engine_limits.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tolvane {

class Config;
class EngineHost;
class ResidentEngine;

// The kind of a scan. Schedules and the history keep its text ("quick", "full",
// "custom"), so the files read as before.
enum class ScanType { QUICK, FULL, CUSTOM };
QString to_text(ScanType type);
std::optional<ScanType> scan_type_from_text(const QString &text);

// How the engine is set for one scan: read from the settings once, when the scan is
// asked for, and never again while it runs.
struct ScanSettings {
    // The user's excluded folders.
    QStringList excluded_paths;
    // The program's own folders in the data directory (quarantine, signatures, logs,
    // freshclam's state): never scanned, and nothing reported inside them is acted on.
    QStringList own_data_dirs;
    bool scan_archives = true;
    EngineLimits limits;

    // Every folder the engine leaves out.
    QStringList all_excluded() const { return excluded_paths + own_data_dirs; }

    static ScanSettings from_config(const Config &config);
};

// The program's own folders in the data directory of `config`.
QStringList program_data_dirs(const Config &config);

// Everything one on-demand scan reads, fixed when its worker is made.
struct ScanRequest {
    ScanType type = ScanType::CUSTOM;
    QStringList paths;
    ScanSettings settings;
    // Each reported threat is moved into the quarantine on the worker's thread, right
    // after the engine reports it, so the file work of a flood of threats never runs on
    // the interface thread.
    bool quarantine_threats = false;
    // The program's one resident engine: taken (started when it is not running) and
    // held for the scan. The command-line scanner only when it cannot run.
    std::shared_ptr<EngineHost> engine_host;
    // An engine to use as it is, instead of the host's.
    std::shared_ptr<ResidentEngine> resident_engine;

    // A request of `type` over `paths` with the settings and the quarantine setting as
    // they are now; no engine (set engine_host or resident_engine for one).
    static ScanRequest from_config(ScanType type, QStringList paths, const Config &config);
};

}  // namespace tolvane
