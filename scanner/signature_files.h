#pragma once

#include "utils/platform.h"

#include <QString>
#include <QStringList>

namespace tolvane {

// Whether a folder holds at least one signature file the engine can load.
bool holds_signatures(const QString &dir);

// Whether a scan would find signatures: the program's own database directory is
// what the engine is given as soon as it holds anything, so it alone counts then;
// otherwise the engine's own database directories do.
bool signatures_available(const QString &database_dir, const QStringList &engine_database_dirs);

// Where the engine looks for signatures when it is given no directory of its own:
// the "database" folder beside a Windows engine, the usual system folders elsewhere.
QStringList default_engine_database_dirs(const Platform &platform, const QString &clamscan_path);

}  // namespace tolvane
