/*
 * Hands found threats from the threads that push them to one worker thread, which passes them to
 * the handler in groups. One mutex guards the queue and the busy and closed flags, and one
 * condition variable wakes both the worker and wait_idle.
 */
#include "realtime/threat_mover.h"

namespace tolvane {

// The thread is the last member declared, so _run starts only when the lock, queue and flags
// exist.
ThreatMover::ThreatMover(Handler handle, size_t max_group)
    : _handle(std::move(handle))
    , _max_group(std::max<size_t>(max_group, 1))
    , _thread([this] { _run(); })
{
}

ThreatMover::~ThreatMover()
{
    close();
}

void ThreatMover::push(Found found)
{
    {
        std::lock_guard guard(_lock);
        if (_closed)
            return;
        _waiting.push_back(std::move(found));
    }
    _changed.notify_all();
}

size_t ThreatMover::waiting()
{
    std::lock_guard guard(_lock);
    return _waiting.size();
}

void ThreatMover::wait_idle()
{
    std::unique_lock guard(_lock);
    _changed.wait(guard, [this] { return _closed || (_waiting.empty() && !_busy); });
}

void ThreatMover::close()
{
    {
        std::lock_guard guard(_lock);
        _closed = true;
        _waiting.clear();
    }
    _changed.notify_all();
    // A handler may call close on the worker itself, and a thread cannot join itself.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
        _thread.join();
}

void ThreatMover::_run()
{
    std::unique_lock guard(_lock);
    for (;;) {
        _changed.wait(guard, [this] { return _closed || !_waiting.empty(); });
        if (_closed)
            return;
        std::vector<Found> group;
        while (!_waiting.empty() && group.size() < _max_group) {
            group.push_back(std::move(_waiting.front()));
            _waiting.pop_front();
        }
        // Set before unlocking, otherwise wait_idle could see an empty queue while a group is
        // still in hand.
        _busy = true;
        guard.unlock();
        _handle(group);
        guard.lock();
        _busy = false;
        _changed.notify_all();
    }
}

}  // namespace tolvane
