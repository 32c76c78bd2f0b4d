// The real-time scan queue on a clock the test steps: when waiting files are handed
// over, and which ones.
#include "realtime/realtime_scanner.h"

#include <QtTest>
#include <future>
#include <memory>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

constexpr int kDelayMs = 300;

// A clock that stands still until the test moves it.
struct SteppedClock {
    // Shared, so the function from source() and this object see the same moment; to() can be const
    // because it changes the pointed-to time, not the pointer. The start of one hour is the base
    // that ms() counts from, and the two must stay equal.
    std::shared_ptr<ScanQueue::TimePoint> at = std::make_shared<ScanQueue::TimePoint>(std::chrono::hours(1));
    std::function<ScanQueue::TimePoint()> source() const
    {
        // Captures its own reference to the time, so the returned function sees later steps and
        // stays valid even if the clock object goes first.
        return [at = at] { return *at; };
    }
    ScanQueue::TimePoint ms(int offset) const { return ScanQueue::TimePoint(std::chrono::hours(1)) + offset * 1ms; }
    void to(int offset) const { *at = ms(offset); }
};

// "<ms> <name>": a file pushed at that moment.
struct Arrival {
    int at;
    QByteArray name;
};

// Each row needs one space between number and name: "400 b" becomes 400 and "b". A row without a
// space has no parts[1] to read.
QList<Arrival> arrivals(const QStringList &rows)
{
    QList<Arrival> out;
    for (const QString &row : rows) {
        const QStringList parts = row.split(QLatin1Char(' '));
        out.append({ parts[0].toInt(), parts[1].toUtf8() });
    }
    return out;
}

}  // namespace

class TestRealtimeQueue : public QObject {
    Q_OBJECT

private slots:
    void files_are_handed_over_when_due_data()
    {
        // earlier: files pushed and handed over before, each as soon as it was due;
        // waiting: files pushed after them. due: when the waiting ones go (ms).
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QStringList>("waiting");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("due");
        QTest::addColumn<QByteArrayList>("handed");
        QTest::addColumn<int>("left");

        QTest::newRow("first file of all goes at once")
            << QStringList() << QStringList { "0 a" } << kDelayMs << 1000 << 0 << QByteArrayList { "a" } << 0;
        QTest::newRow("file after a quiet spell goes at once")
            << QStringList { "0 a" } << QStringList { "400 b" } << kDelayMs << 1000 << 400 << QByteArrayList { "b" }
            << 0;
        QTest::newRow("a spell as long as the delay is quiet")
            << QStringList { "0 a" } << QStringList { "300 b" } << kDelayMs << 1000 << 300 << QByteArrayList { "b" }
            << 0;
        // The last file came 100 ms before, less than the 300 ms delay, so b waits for a pause of
        // 25 ms: 100 + 25 = 125.
        QTest::newRow("file soon after another waits for arrivals to pause")
            << QStringList { "0 a" } << QStringList { "100 b" } << kDelayMs << 1000 << 125 << QByteArrayList { "b" }
            << 0;
        // Each new file restarts the pause, so the last one decides: 130 + 25 = 155, still before
        // the limit of 100 + 300 = 400.
        QTest::newRow("files that keep arriving go together once they pause")
            << QStringList { "0 a" } << QStringList { "100 b", "110 c", "130 d" } << kDelayMs << 1000 << 155
            << QByteArrayList { "b", "c", "d" } << 0;
        QStringList stream;
        QByteArrayList stream_names;
        // Steps of 20 ms stay below the 25 ms pause, so the pause rule cannot fire before the
        // stream ends at 500.
        for (int at = 100; at <= 500; at += 20) {
            stream << QStringLiteral("%1 s%1").arg(at);
            stream_names << "s" + QByteArray::number(at);
        }
        // The oldest file sets the limit: 100 + 300 = 400. The clock already stands at 500 when
        // the batch is taken, so the files pushed after 400 go with it.
        QTest::newRow("a stream that never pauses goes the delay after its oldest file")
            << QStringList { "0 a" } << stream << kDelayMs << 1000 << 400 << stream_names << 0;
        QTest::newRow("files that joined a file of a quiet spell go with it")
            << QStringList() << QStringList { "0 a", "5 b", "10 c" } << kDelayMs << 1000 << 0
            << QByteArrayList { "a", "b", "c" } << 0;
        // With a maximum of 3, the third waiting file fills the batch at 102, before the pause
        // would end. One take hands over three names and leaves e in the queue.
        QTest::newRow("a full batch goes at once, the rest stays")
            << QStringList { "0 a" } << QStringList { "100 b", "101 c", "102 d", "103 e" } << kDelayMs << 3 << 102
            << QByteArrayList { "b", "c", "d" } << 1;
        // The second b does not restart the pause: due is 110 + 25 = 135, not 120 + 25 = 145, and
        // b keeps its first place in the order.
        QTest::newRow("a file already waiting is queued once and does not hold the batch back")
            << QStringList { "0 a" } << QStringList { "100 b", "110 c", "120 b" } << kDelayMs << 1000 << 135
            << QByteArrayList { "b", "c" } << 0;
        QTest::newRow("a file handed over comes again as a new arrival")
            << QStringList { "0 a" } << QStringList { "100 a" } << kDelayMs << 1000 << 125 << QByteArrayList { "a" }
            << 0;
        QTest::newRow("without a delay every file goes at once")
            << QStringList { "0 a" } << QStringList { "1 b", "2 c" } << 0 << 1000 << 1 << QByteArrayList { "b", "c" }
            << 0;
    }

    void files_are_handed_over_when_due()
    {
        QFETCH(QStringList, earlier);
        QFETCH(QStringList, waiting);
        QFETCH(int, delay_ms);
        QFETCH(int, max);
        QFETCH(int, due);
        QFETCH(QByteArrayList, handed);
        QFETCH(int, left);
        const SteppedClock clock;
        ScanQueue queue(clock.source());
        // An empty queue has no due time at all, whatever the delay and maximum.
        QVERIFY(!queue.due(delay_ms, max));
        for (const Arrival &file : arrivals(earlier)) {
            clock.to(file.at);
            queue.push(file.name);
            // Each earlier file must be due and taken alone before the next is pushed. This leaves
            // the queue empty but with a past arrival, which decides whether the next file counts
            // as coming after a quiet spell.
            const auto earlier_due = queue.due(delay_ms, max);
            QVERIFY(earlier_due);
            *clock.at = std::max(*clock.at, *earlier_due);
            QCOMPARE(queue.take(delay_ms, max), QByteArrayList { file.name });
        }
        for (const Arrival &file : arrivals(waiting)) {
            clock.to(file.at);
            queue.push(file.name);
        }
        // Asked after the last push, so the due time may lie behind the clock, as in the stream
        // row: 400 against 500. The max below keeps the clock from going back.
        const auto when = queue.due(delay_ms, max);
        QVERIFY(when);
        QCOMPARE((*when - clock.ms(0)) / 1ms, due);
        // Due: handed over without waiting on the clock, which stands still.
        *clock.at = std::max(*clock.at, *when);
        QCOMPARE(queue.take(delay_ms, max), handed);
        QCOMPARE(queue.size(), qsizetype(left));
    }

    void closing_releases_a_waiting_take_with_nothing()
    {
        const SteppedClock clock;
        ScanQueue queue(clock.source());
        // One take waits for a first file, the other for gathered files to be due.
        auto empty_wait = std::async(std::launch::async, [&] { return queue.take(kDelayMs, 1000); });
        ScanQueue gathering(clock.source());
        // Taking a first leaves a recent arrival behind. The b pushed at 10 is then due at 35, a
        // moment this clock never reaches, so the second take can end only through close().
        gathering.push("a");
        QCOMPARE(gathering.take(kDelayMs, 1000), QByteArrayList { "a" });
        clock.to(10);
        gathering.push("b");
        auto gathered_wait = std::async(std::launch::async, [&] { return gathering.take(kDelayMs, 1000); });
        // Either take may not have begun to wait yet when its queue closes; the outcome must be
        // the same in both orders.
        queue.close();
        gathering.close();
        // A guard against a hang, not a measure: closing must end both waits.
        QVERIFY(empty_wait.wait_for(30s) == std::future_status::ready);
        QVERIFY(gathered_wait.wait_for(30s) == std::future_status::ready);
        QVERIFY(empty_wait.get().isEmpty());
        // The waiting b is not handed over as a last batch: a closed queue gives an empty list.
        QVERIFY(gathered_wait.get().isEmpty());
        gathering.push("c");
        // Zero covers two files: b, which was waiting at the close, and c, which was pushed after
        // it.
        QCOMPARE(gathering.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRealtimeQueue)
#include "test_realtime_queue.moc"
