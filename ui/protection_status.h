#pragma once

#include "scanner/signature_database.h"
#include "utils/platform.h"

#include <QString>
#include <QStringList>

namespace tolvane {

// Whether a scan would find signatures: the program's own database directory when
// it holds signature files (the engine is given it then), otherwise the engine's own.
bool signatures_available(const QString &database_dir, const QStringList &engine_database_dirs);

// Where the engine looks for signatures when it is given no directory of its own:
// the "database" folder beside a Windows engine, the usual system folders elsewhere.
QStringList default_engine_database_dirs(const Platform &platform, const QString &clamscan_path);

// The engine's version line ("ClamAV 1.4.6/27000/Mon …") without the signature
// part, or empty when it is a failure text or empty.
QString short_engine_version(const QString &version_line);

}  // namespace tolvane
