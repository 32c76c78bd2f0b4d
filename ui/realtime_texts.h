#pragma once

#include "realtime/realtime_protection.h"

#include <QString>

namespace tolvane {

// Why protection did not start, in the interface language; empty when it started.
QString realtime_start_failure_text(const RealtimeStartResult &result);

// What running protection does not cover, one line per problem; empty when it is whole.
QString realtime_health_text(const RealtimeHealth &health);

}  // namespace tolvane
