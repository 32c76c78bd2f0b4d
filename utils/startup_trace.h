#pragma once

namespace tolvane {

// With TOLVANE_STARTUP_TRACE set, each call writes "startup-trace: <phase> <ms since the
// previous mark> <ms since the first>" to standard error, so the cost of each start-up
// step can be measured on a user's machine; without it a call does nothing.
void startup_mark(const char *phase);

}  // namespace tolvane
