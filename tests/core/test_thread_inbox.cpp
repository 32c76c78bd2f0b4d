// Work handed to a thread with an event loop, and results handed back, through the
// inbox; and a thread that starts a process before it ends. Under ThreadSanitizer these
// are the hand-overs the component threads rely on: a report here is a hand-over the
// checker cannot see.

#include "utils/thread_inbox.h"

#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace tolvane;

namespace {

// A worker on a thread of its own, as the component threads are.
struct Worker {
    QThread thread;
    QObject object;
    ThreadInbox *inbox = new ThreadInbox(&object);
    Worker()
    {
        object.moveToThread(&thread);
        thread.start();
    }
    ~Worker()
    {
        thread.quit();
        thread.wait();
    }
};

}  // namespace

class TestThreadInbox : public QObject {
    Q_OBJECT

private slots:
    void calls_run_on_its_thread_in_order_and_hand_back_values()
    {
        Worker worker;
        // Written by the caller before the call, read there; written there, read back here.
        auto state = std::make_shared<QHash<int, QString>>();
        state->insert(0, QStringLiteral("from the caller"));
        QList<int> order;
        for (int i = 1; i <= 50; ++i)
            worker.inbox->post([state, i, &order] {
                order << i;
                state->insert(i, state->value(0) + QString::number(i));
            });
        const auto there
            = worker.inbox->call([state] { return std::make_pair(QThread::currentThread(), state->size()); });
        QVERIFY(there);
        QCOMPARE(there->first, &worker.thread);
        QCOMPARE(there->second, 51);
        QCOMPARE(order.size(), 50);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(order[i], i + 1);
        QCOMPARE(state->value(50), QStringLiteral("from the caller50"));
        // A call on its own thread runs at once rather than waiting for itself.
        const auto nested = worker.inbox->call([&worker] { return worker.inbox->call([] { return 7; }); });
        QVERIFY(nested && *nested);
        QCOMPARE(**nested, 7);
    }

    void many_threads_call_at_once()
    {
        Worker worker;
        int total = 0;  // only ever touched on the worker's thread
        std::atomic<int> answered { 0 };
        std::vector<std::thread> callers;
        for (int c = 0; c < 8; ++c)
            callers.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    if (worker.inbox->call([&total] { return ++total; }).value_or(0) > 0)
                        ++answered;
            });
        for (std::thread &caller : callers)
            caller.join();
        QCOMPARE(answered.load(), 800);
        QCOMPARE(worker.inbox->call([&total] { return total; }).value_or(-1), 800);
    }

    void a_closed_inbox_refuses_and_releases_its_callers()
    {
        Worker worker;
        std::atomic<bool> ran { false };
        std::optional<bool> late;
        std::thread caller;
        // A call that waits behind the task that closes the inbox is dropped, not run,
        // and its caller is released rather than left waiting for ever.
        const auto closed = worker.inbox->call([&] {
            caller = std::thread([&] { late = worker.inbox->call([&ran] { ran = true; }); });
            while (worker.inbox->waiting() == 0)
                QThread::msleep(1);
            worker.inbox->close();
        });
        QVERIFY(closed);
        caller.join();
        QVERIFY(!late.has_value());
        QVERIFY(!worker.inbox->post([&ran] { ran = true; }));
        QVERIFY(!worker.inbox->call([] { return 1; }).has_value());
        QTest::qWait(20);
        QVERIFY(!ran);
    }

    void a_thread_that_started_processes_hands_over_its_end()
    {
        // The real-time scanning thread runs the engine, then is joined by the watching
        // thread, which destroys what it wrote. A process start may not hide that hand-over.
        const QString true_program = QStandardPaths::findExecutable(QStringLiteral("true"));
        if (true_program.isEmpty())
            QSKIP("no 'true' program");
        Worker worker;
        const auto seen = worker.inbox->call([&] {
            int seen = 0;
            for (int round = 0; round < 3; ++round) {
                auto written = std::make_unique<QHash<QByteArray, int>>();
                std::thread scanner([&] {
                    for (int i = 0; i < 3; ++i) {
                        written->insert(QByteArray::number(i), i);
                        QProcess engine;
                        engine.start(true_program, {});
                        if (engine.waitForFinished(10000) && engine.exitCode() == 0)
                            written->insert("ran" + QByteArray::number(i), i);
                    }
                });
                scanner.join();
                seen += int(written->size());
            }
            return seen;
        });
        QCOMPARE(seen.value_or(0), 18);
    }
};

QTEST_GUILESS_MAIN(TestThreadInbox)
#include "test_thread_inbox.moc"
