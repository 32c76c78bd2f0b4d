#include "utils/startup_trace.h"

#include <QElapsedTimer>
#include <QtGlobal>
#include <cstdio>
#ifdef Q_OS_LINUX
#include <ctime>
#include <sys/resource.h>
#endif

namespace tolvane {

namespace {
struct ThreadCost {
    double cpu_ms = -1;  // negative: not known on this system
    long faults = -1;
};

// What the calling thread has used so far: a phase that takes longer than its CPU time
// waited (for the disk, the display, another thread); page faults show memory first touched.
ThreadCost thread_cost()
{
    ThreadCost cost;
#ifdef Q_OS_LINUX
    timespec ts {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
        cost.cpu_ms = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) == 0)
        cost.faults = usage.ru_minflt + usage.ru_majflt;
#endif
    return cost;
}
}  // namespace

void startup_mark(const char *phase)
{
    static const bool enabled = qEnvironmentVariableIsSet("TOLVANE_STARTUP_TRACE");
    if (!enabled)
        return;
    // Marks come from the interface thread only, during start-up.
    static QElapsedTimer since_first;
    static qint64 previous_ns = 0;
    static ThreadCost previous_cost;
    if (!since_first.isValid())
        since_first.start();
    const qint64 now_ns = since_first.nsecsElapsed();
    const ThreadCost cost = thread_cost();
    // The first mark's figures count from the start of the process.
    const double cpu = cost.cpu_ms < 0 ? -1 : cost.cpu_ms - qMax(previous_cost.cpu_ms, 0.0);
    const long faults = cost.faults < 0 ? -1 : cost.faults - qMax(previous_cost.faults, 0L);
    std::fprintf(stderr, "startup-trace: %s %.2f %.2f cpu=%.2f faults=%ld\n", phase, (now_ns - previous_ns) / 1e6,
        now_ns / 1e6, cpu, faults);
    previous_ns = now_ns;
    previous_cost = cost;
}

}  // namespace tolvane
