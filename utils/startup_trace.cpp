#include "utils/startup_trace.h"

#include <QElapsedTimer>
#include <QtGlobal>
#include <cstdio>

namespace tolvane {

void startup_mark(const char *phase)
{
    static const bool enabled = qEnvironmentVariableIsSet("TOLVANE_STARTUP_TRACE");
    if (!enabled)
        return;
    // Marks come from the interface thread only, during start-up.
    static QElapsedTimer since_first;
    static qint64 previous_ns = 0;
    if (!since_first.isValid())
        since_first.start();
    const qint64 now_ns = since_first.nsecsElapsed();
    std::fprintf(stderr, "startup-trace: %s %.2f %.2f\n", phase, (now_ns - previous_ns) / 1e6, now_ns / 1e6);
    previous_ns = now_ns;
}

}  // namespace tolvane
