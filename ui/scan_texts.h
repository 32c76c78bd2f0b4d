#pragma once

#include "scanner/engine_limits.h"

#include <QString>

namespace tolvane {

// Why a file was not fully scanned, in the interface language.
QString unscanned_reason_text(UnscannedReason reason);

}  // namespace tolvane
