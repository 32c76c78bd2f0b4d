#pragma once

#include <QObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace tolvane {

// Work for the thread of an event loop, handed over through a queue of our own.
// Qt's queued and blocking calls hand over through Qt's locks, which a thread
// checker cannot see: a capture read on the other side, or a result written into
// the caller's stack, looks like a race and hides real ones. Here every task and
// every result passes a std::mutex, and Qt only carries the wake-up, which holds
// no data.
//
// Lives on the thread that runs the tasks (make it a child of that thread's
// worker). post() and call() may be used from any thread.
class ThreadInbox : public QObject {
    Q_OBJECT

public:
    explicit ThreadInbox(QObject *parent = nullptr);
    // Tasks that never ran are dropped; whoever waits for one is released.
    ~ThreadInbox() override;
    ThreadInbox(const ThreadInbox &) = delete;
    ThreadInbox &operator=(const ThreadInbox &) = delete;

    // Runs `task` later on this object's thread. False once closed.
    bool post(std::function<void()> task);

    // Runs `fn` on this object's thread and waits for its result (at once when
    // called there). Nothing when it never ran: the inbox closed first.
    template <typename F>
    auto call(F fn)
        -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>>;

    // From this object's thread, as its last work: later posts and calls are
    // refused, and what still waits is dropped.
    void close();
    // Tasks queued and not yet taken.
    size_t waiting() const;

private:
    Q_INVOKABLE void _drain();

    template <typename R> struct Reply {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
        std::optional<R> value;
        void finish(std::optional<R> v)
        {
            {
                std::lock_guard guard(lock);
                if (done)
                    return;
                value = std::move(v);
                done = true;
            }
            done_changed.notify_all();
        }
    };
    // Releases the caller when the task is dropped without running.
    template <typename R> struct Abandon {
        std::shared_ptr<Reply<R>> reply;
        explicit Abandon(std::shared_ptr<Reply<R>> r)
            : reply(std::move(r))
        {
        }
        Abandon(const Abandon &) = delete;
        Abandon &operator=(const Abandon &) = delete;
        ~Abandon()
        {
            if (reply)
                reply->finish(std::nullopt);
        }
    };

    mutable std::mutex _lock;
    std::deque<std::function<void()>> _tasks;
    bool _closed = false;
};

template <typename F>
auto ThreadInbox::call(F fn)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>>
{
    using Result = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    const auto run = [&fn]() -> Value {
        if constexpr (std::is_void_v<Result>) {
            fn();
            return true;
        } else {
            return fn();
        }
    };
    if (QThread::currentThread() == thread())
        return run();
    auto reply = std::make_shared<Reply<Value>>();
    auto abandon = std::make_shared<Abandon<Value>>(reply);
    const bool queued = post([fn, reply, abandon]() mutable {
        if constexpr (std::is_void_v<Result>) {
            fn();
            reply->finish(true);
        } else {
            reply->finish(fn());
        }
    });
    abandon.reset();
    if (!queued)
        return std::nullopt;
    std::unique_lock guard(reply->lock);
    reply->done_changed.wait(guard, [&] { return reply->done; });
    return std::move(reply->value);
}

}  // namespace tolvane
