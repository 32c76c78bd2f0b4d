#pragma once

#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {

// Threats the scanning thread found, acted on by a thread of their own. What is found
// while one group is handled forms the next group, so a burst of threats waits for the
// disk once per group instead of once per threat and scanning goes on meanwhile; a
// lone threat is handled at once.
class ThreatMover {
public:
    struct Found {
        ThreatEvent threat;  // as found: action "reported"
        ReportedThreat file;
        bool quarantine = true;  // false: only noted as left in place
    };
    using Handler = std::function<void(std::vector<Found> &group)>;

    // `handle` gets at most max_group threats at a time, oldest first.
    ThreatMover(Handler handle, size_t max_group);
    ~ThreatMover();
    ThreatMover(const ThreatMover &) = delete;
    ThreatMover &operator=(const ThreatMover &) = delete;

    void push(Found found);
    // Threats pushed and not yet taken into a group.
    size_t waiting();
    // Returns once every threat pushed before has been handled (or dropped by close).
    void wait_idle();
    // Ends the thread once the group in hand is handled; what still waits is dropped.
    void close();

private:
    void _run();

    const Handler _handle;
    const size_t _max_group;
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<Found> _waiting;
    bool _busy = false;
    bool _closed = false;
    std::thread _thread;
};

}  // namespace tolvane
