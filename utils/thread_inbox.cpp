#include "utils/thread_inbox.h"

namespace tolvane {

ThreadInbox::ThreadInbox(QObject *parent)
    : QObject(parent)
{
}

ThreadInbox::~ThreadInbox()
{
    close();
}

bool ThreadInbox::post(std::function<void()> task)
{
    {
        std::lock_guard guard(_lock);
        if (_closed)
            return false;
        _tasks.push_back(std::move(task));
    }
    // The wake-up carries nothing: the task is taken from the queue under the lock.
    QMetaObject::invokeMethod(this, "_drain", Qt::QueuedConnection);
    return true;
}

void ThreadInbox::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(_lock);
        _closed = true;
        dropped.swap(_tasks);
    }
    // Dropped outside the lock: a dropped call releases its caller.
}

size_t ThreadInbox::waiting() const
{
    std::lock_guard guard(_lock);
    return _tasks.size();
}

void ThreadInbox::_drain()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(_lock);
            if (_tasks.empty())
                return;
            task = std::move(_tasks.front());
            _tasks.pop_front();
        }
        task();
    }
}

}  // namespace tolvane
