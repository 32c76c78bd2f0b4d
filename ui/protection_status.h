#pragma once

#include "scanner/signature_files.h"

#include <QString>

namespace tolvane {

// The engine's version line ("ClamAV 1.4.6/27000/Mon …") without the signature
// part, or empty when it is a failure text or empty.
QString short_engine_version(const QString &version_line);

}  // namespace tolvane
