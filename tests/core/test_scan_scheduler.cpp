/*
 * Exercises ScanScheduler from outside: the next-run arithmetic, the exact bytes of its schedules
 * file, tolerant loading, and the background loop that fires due records. Tests with a scheduler
 * object replace the program clock with a hand-moved one, so dates are fixed and the loop's
 * progress can be counted instead of guessed from sleeps. The usual path is to set the time, start
 * the loop, wait for some passes, then compare what reached the callback with the records and the
 * file. The clock and the callback collector are shared with the loop thread, so both lock and are
 * declared before the scheduler, which makes them outlive it.
 */
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sstream>
#include <thread>

using namespace tolvane;
using namespace std::chrono_literals;
using tolvane::test::at;
using tolvane::test::read_all;
using tolvane::test::TestHome;

namespace {

// A clock the test moves by hand. It also counts the loop's passes (each pass reads
// the clock exactly once on the loop thread) and notes which threads made them.
class FakeClock {
public:
    explicit FakeClock(const QString &iso)
        : _now(at(iso))
    {
        // The lambda captures this and runs on whichever thread asks for the time: the test thread
        // inside calls such as add_schedule, or the loop thread. That is why it locks before
        // touching any member.
        Clock::set_override([this] {
            std::lock_guard lock(_mutex);
            // Linux thread names hold at most 15 characters plus the terminating zero, and
            // pthread_getname_np needs room for all 16 bytes.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            // Clock reads made by the test's own thread must not count as passes, or the waits
            // below would end too early. The comparison uses the 15 characters that remain of the
            // 16-character name; the full name would never match.
            if (qstrcmp(name, "Tolvane-Schedul") == 0) {  // "Tolvane-Scheduler", as Linux keeps it
                ++_passes;
                _loop_threads.insert(std::this_thread::get_id());
            }
            return _now;
        });
    }
    // The override points into this object, so it has to go before the members do. A destructor
    // body runs ahead of member destruction, which gives that order.
    ~FakeClock() { Clock::reset(); }

    // Takes effect at the loop's next clock read. A pass that has already read the clock finishes
    // with the old time, so tests wait for passes after calling this.
    void set(const QString &iso)
    {
        std::lock_guard lock(_mutex);
        _now = at(iso);
    }
    int passes() const
    {
        std::lock_guard lock(_mutex);
        return _passes;
    }
    // Hands over the set and leaves an empty one, so a second call reports just the threads seen
    // since the first.
    std::set<std::thread::id> take_loop_threads()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_loop_threads, {});
    }
    // Waits until the loop has begun `count` more passes, then one more so that the
    // last counted pass has ended.
    bool wait_passes(int count) { return wait_until_passes(passes() + count + 1); }
    // Polls the counter and gives up after 5 seconds, so a stuck loop fails the test instead of
    // hanging it. With 7 passes begun, wait_passes(1) asks for 9: pass 8 is the first sure to see
    // a time set just before, and the start of pass 9 shows that pass 8 is over.
    bool wait_until_passes(int target)
    {
        QElapsedTimer timer;
        timer.start();
        while (passes() < target) {
            if (timer.elapsed() > 5000)
                return false;
            // The lock is taken inside passes() and is free during this sleep, so the loop thread
            // can get on with its own clock reads.
            QThread::msleep(2);
        }
        return true;
    }

private:
    // Guards the three members below. It is mutable so that the const passes() can lock it.
    mutable std::mutex _mutex;
    LocalDateTime _now;
    int _passes = 0;
    std::set<std::thread::id> _loop_threads;
};

// Collects what the loop fires, from the loop thread.
struct Fired {
    mutable std::mutex mutex;
    std::vector<ScheduledScan> records;

    // The returned function keeps a pointer to this object, so a Fired must outlive the scheduler
    // that was given it. The tests ensure this by declaring it first.
    ScanScheduler::Callback callback()
    {
        return [this](const ScheduledScan &record) {
            std::lock_guard lock(mutex);
            // Stores a copy, which keeps the record as it was at the moment of firing even when
            // the scheduler changes its own one afterwards.
            records.push_back(record);
        };
    }
    // Returns a copy made under the lock, so a test can look through it while the loop may still
    // be adding records.
    std::vector<ScheduledScan> get() const
    {
        std::lock_guard lock(mutex);
        return records;
    }
    QStringList ids() const
    {
        QStringList out;
        // Goes through get() and takes no lock here, because std::mutex is not recursive and
        // locking it twice on one thread would hang. The temporary vector lives until the
        // range-for ends.
        for (const auto &r : get())
            out << r.id;
        return out;
    }
};

// Sends std::cout into a buffer while alive; read it only once the loop is stopped.
class CaptureStdout {
public:
    CaptureStdout()
        : _old(std::cout.rdbuf(_buffer.rdbuf()))
    {
    }
    // Has to run before _buffer is destroyed, otherwise std::cout would be left writing to a dead
    // stream buffer.
    ~CaptureStdout() { std::cout.rdbuf(_old); }
    QString text() const { return QString::fromStdString(_buffer.str()); }

private:
    // Must stay declared ahead of _old: members are initialised in declaration order, and the
    // initialiser of _old already uses this buffer.
    std::ostringstream _buffer;
    std::streambuf *_old;
};

// Turns the tables' -1 into an unset optional. Zero must stay a value, since day_of_week 0 is
// Monday.
std::optional<int> opt(int v)
{
    return v < 0 ? std::nullopt : std::optional<int>(v);
}

}  // namespace

// Qt Test runs each private slot as a test, except the _data slots, which fill the rows for the
// slot of the same name, and cleanup. A failing QVERIFY or QCOMPARE returns from the slot, so
// local objects are still destroyed in reverse order.
class TestScanScheduler : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, whether it passed or failed.
    // Tests with a FakeClock have already reset the clock in its destructor, so here it is a
    // second guard against an override leaking into the next test.
    void cleanup() { Clock::reset(); }

    // The rows fix three rules: the result lies strictly after now, a day of the month beyond the
    // month's end moves back to its last day, and malformed input gives no next run instead of a
    // guess.
    void next_run_data()
    {
        QTest::addColumn<QString>("frequency");
        QTest::addColumn<QString>("time");
        QTest::addColumn<int>("day_of_week");  // -1: none
        QTest::addColumn<int>("day_of_month");  // -1: none
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("expected");  // empty: no next run

        // 2025-03-03 is a Monday, 2025-03-05 a Wednesday, 2025-03-09 a Sunday.
        QTest::newRow("daily before the time") << "daily"
                                               << "03:00" << -1 << -1 << "2025-03-05T02:59:00"
                                               << "2025-03-05T03:00:00";
        QTest::newRow("daily a microsecond before") << "daily"
                                                    << "03:00" << -1 << -1 << "2025-03-05T02:59:59.999999"
                                                    << "2025-03-05T03:00:00";
        // An occurrence equal to now counts as past, so the answer is tomorrow. The loop relies on
        // this: a record fired at exactly 03:00:00 would otherwise be due again at once.
        QTest::newRow("daily exactly at the time") << "daily"
                                                   << "03:00" << -1 << -1 << "2025-03-05T03:00:00.000000"
                                                   << "2025-03-06T03:00:00";
        QTest::newRow("daily over the year end") << "daily"
                                                 << "23:59" << -1 << -1 << "2025-12-31T23:59:30"
                                                 << "2026-01-01T23:59:00";
        // A one-digit hour is accepted on input, but the result is padded to two digits. Next runs
        // of the same form therefore sort by time when compared as text.
        QTest::newRow("daily one-digit hour") << "daily"
                                              << "3:05" << -1 << -1 << "2025-03-05T01:00:00"
                                              << "2025-03-05T03:05:00";
        // The right weekday with the time already gone means a full week: 3 March plus 7 days is
        // 10 March.
        QTest::newRow("weekly Monday on Monday after") << "weekly"
                                                       << "03:00" << 0 << -1 << "2025-03-03T04:00:00"
                                                       << "2025-03-10T03:00:00";
        QTest::newRow("weekly Monday on Monday before") << "weekly"
                                                        << "03:00" << 0 << -1 << "2025-03-03T02:00:00"
                                                        << "2025-03-03T03:00:00";
        // The weekday difference wraps round: from Sunday (6) to Monday (0) is one day ahead, not
        // six days back.
        QTest::newRow("weekly Monday on Sunday") << "weekly"
                                                 << "03:00" << 0 << -1 << "2025-03-09T12:00:00"
                                                 << "2025-03-10T03:00:00";
        // Wednesday is 2 and Sunday is 6, so four days are added: 5 March becomes 9 March.
        QTest::newRow("weekly Sunday on Wednesday") << "weekly"
                                                    << "03:00" << 6 << -1 << "2025-03-05T12:00:00"
                                                    << "2025-03-09T03:00:00";
        QTest::newRow("monthly 15th from 20 March") << "monthly"
                                                    << "10:00" << -1 << 15 << "2025-03-20T08:00:00"
                                                    << "2025-04-15T10:00:00";
        // The month after December is January of the following year, so month and year have to
        // roll over together.
        QTest::newRow("monthly 15th from 20 December") << "monthly"
                                                       << "10:00" << -1 << 15 << "2025-12-20T08:00:00"
                                                       << "2026-01-15T10:00:00";
        QTest::newRow("monthly 15th from 10 March") << "monthly"
                                                    << "10:00" << -1 << 15 << "2025-03-10T08:00:00"
                                                    << "2025-03-15T10:00:00";
        QTest::newRow("monthly 31st in April: last day") << "monthly"
                                                         << "10:00" << -1 << 31 << "2025-04-10T08:00:00"
                                                         << "2025-04-30T10:00:00";
        // At 11:00 the January occurrence at 10:00 is over. February is not skipped for lacking a
        // 31st; the day is cut to 28, and it has to be worked out from the stored 31 again for
        // later months.
        QTest::newRow("monthly 31st after 31 January: 28 February") << "monthly"
                                                                    << "10:00" << -1 << 31 << "2025-01-31T11:00:00"
                                                                    << "2025-02-28T10:00:00";
        // 2024 is a leap year, so day 30 is cut to 29 and not to 28.
        QTest::newRow("monthly 30th in a leap February") << "monthly"
                                                         << "10:00" << -1 << 30 << "2024-02-10T08:00:00"
                                                         << "2024-02-29T10:00:00";
        QTest::newRow("unknown frequency") << "hourly"
                                           << "03:00" << -1 << -1 << "2025-03-05T02:00:00"
                                           << "";
        // Exactly hours and minutes are accepted; a seconds part makes the whole time invalid
        // instead of being dropped.
        QTest::newRow("time with seconds") << "daily"
                                           << "03:00:00" << -1 << -1 << "2025-03-05T02:00:00"
                                           << "";
        QTest::newRow("time without colon") << "daily"
                                            << "0300" << -1 << -1 << "2025-03-05T02:00:00"
                                            << "";
        // Hours run from 0 to 23. 24:00 is refused, not read as midnight of the next day.
        QTest::newRow("hour 24") << "daily"
                                 << "24:00" << -1 << -1 << "2025-03-05T02:00:00"
                                 << "";
        QTest::newRow("minute 60") << "daily"
                                   << "03:60" << -1 << -1 << "2025-03-05T02:00:00"
                                   << "";
        // A plain integer conversion would accept the minus sign, so this row checks that the hour
        // is refused all the same.
        QTest::newRow("signed hour") << "daily"
                                     << "-1:00" << -1 << -1 << "2025-03-05T02:00:00"
                                     << "";
        QTest::newRow("weekly without a day") << "weekly"
                                              << "03:00" << -1 << -1 << "2025-03-05T02:00:00"
                                              << "";
        // Valid weekdays are 0 to 6; 7 is not taken as another way to write Sunday.
        QTest::newRow("weekly day 7") << "weekly"
                                      << "03:00" << 7 << -1 << "2025-03-05T02:00:00"
                                      << "";
        QTest::newRow("monthly without a day") << "monthly"
                                               << "03:00" << -1 << -1 << "2025-03-05T02:00:00"
                                               << "";
        // Day 31 is valid in any month because it is cut to the last day, while 32 is outside the
        // range and gives no next run.
        QTest::newRow("monthly day 32") << "monthly"
                                        << "03:00" << -1 << 32 << "2025-03-05T02:00:00"
                                        << "";
    }

    void next_run()
    {
        QFETCH(QString, frequency);
        QFETCH(QString, time);
        QFETCH(int, day_of_week);
        QFETCH(int, day_of_month);
        QFETCH(QString, now);
        QFETCH(QString, expected);

        ScheduledScan record;
        record.frequency = frequency;
        record.time = time;
        record.day_of_week = opt(day_of_week);
        record.day_of_month = opt(day_of_month);
        const auto result = ScanScheduler::calculate_next_run(record, at(now));
        // An unset result becomes an empty string, which is how the table writes "no next run".
        QCOMPARE(result.value_or(QString()), expected);

        // Repeated for every row, so that a disabled record is shown to have no next run even when
        // its other fields are sound.
        record.enabled = false;
        QVERIFY(!ScanScheduler::calculate_next_run(record, at(now)));
    }

    // Pins the file format: two-space indent, fixed key order, unset values written as null,
    // non-ASCII characters escaped, and no newline at the end. A change in any of these breaks the
    // comparison, even if the JSON would still mean the same.
    void file_is_written_byte_exact()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        const QString dir = home.data_dir();  // does not exist yet: saving creates it
        ScanScheduler scheduler(dir);
        QVERIFY(!QFileInfo::exists(scheduler.schedule_file));

        // Starts as a failure, so the check for ok below can pass only if add_schedule really
        // filled it in.
        WriteStatus status = WriteStatus::failure(QStringLiteral("untouched"));
        // "Análisis 🛡": one character inside the BMP, one beyond it.
        const ScheduledScan a = scheduler.add_schedule(QStringLiteral("An\u00e1lisis \U0001F6E1"), ScanType::CUSTOM,
            ScanFrequency::WEEKLY, QStringLiteral("04:30"), 2, std::nullopt,
            QStringList { QStringLiteral("/d\u00e9p") }, &status);
        QVERIFY2(status.ok, qPrintable(status.error));
        const ScheduledScan b = scheduler.add_schedule(
            QStringLiteral("Daily Quick Scan"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"));
        const QRegularExpression id_form(QStringLiteral("^[0-9a-f]{8}$"));
        QVERIFY(id_form.match(a.id).hasMatch());
        QVERIFY(id_form.match(b.id).hasMatch());
        QVERIFY(a.id != b.id);
        // Disabling clears the next run, which is why the first record is expected with
        // "next_run": null although its weekly day and time are valid.
        QVERIFY(scheduler.enable_schedule(a.id, false));

        // The ids are generated, so they are spliced into the otherwise fixed text. The shield
        // U+1F6E1 lies beyond the BMP and is written as the surrogate pair d83d dee1.
        const QByteArray expected = QByteArrayLiteral("[\n"
                                                      "  {\n"
                                                      "    \"id\": \"")
            + a.id.toLatin1()
            + QByteArrayLiteral("\",\n"
                                "    \"name\": \"An\\u00e1lisis \\ud83d\\udee1\",\n"
                                "    \"scan_type\": \"custom\",\n"
                                "    \"frequency\": \"weekly\",\n"
                                "    \"time\": \"04:30\",\n"
                                "    \"day_of_week\": 2,\n"
                                "    \"day_of_month\": null,\n"
                                "    \"enabled\": false,\n"
                                "    \"custom_paths\": [\n"
                                "      \"/d\\u00e9p\"\n"
                                "    ],\n"
                                "    \"last_run\": null,\n"
                                "    \"next_run\": null\n"
                                "  },\n"
                                "  {\n"
                                "    \"id\": \"")
            + b.id.toLatin1()
            + QByteArrayLiteral("\",\n"
                                "    \"name\": \"Daily Quick Scan\",\n"
                                "    \"scan_type\": \"quick\",\n"
                                "    \"frequency\": \"daily\",\n"
                                "    \"time\": \"03:00\",\n"
                                "    \"day_of_week\": null,\n"
                                "    \"day_of_month\": null,\n"
                                "    \"enabled\": true,\n"
                                "    \"custom_paths\": null,\n"
                                "    \"last_run\": null,\n"
                                "    \"next_run\": \"2025-03-05T03:00:00\"\n"
                                "  }\n"
                                "]");
        QCOMPARE(read_all(scheduler.schedule_file), expected);

        // What was written reads back as the same records.
        ScanScheduler reloaded(dir);
        // The fake clock still says 02:00, so recomputing on load gives the same next run as the
        // one stored.
        const auto records = reloaded.get_schedules();
        QCOMPARE(records.size(), size_t(2));
        QCOMPARE(records[0].name, a.name);
        QCOMPARE(records[0].custom_paths.value(), QStringList { QStringLiteral("/d\u00e9p") });
        QCOMPARE(read_all(scheduler.schedule_file), expected);  // loading never writes

        QVERIFY(scheduler.remove_schedule(a.id));
        QVERIFY(scheduler.remove_schedule(b.id));
        QCOMPARE(read_all(scheduler.schedule_file), QByteArray("[]"));
    }

    void operations_change_records_and_file()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        ScanScheduler scheduler(home.data_dir());
        const ScheduledScan a = scheduler.add_schedule(
            QStringLiteral("A"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"));
        const ScheduledScan b = scheduler.add_schedule(
            QStringLiteral("B"), ScanType::FULL, ScanFrequency::DAILY, QStringLiteral("03:00"));
        QCOMPARE(scheduler.get_next_scheduled_scan()->id, a.id);  // equal texts: the earlier record

        // Unknown id: false, nothing written.
        const QByteArray before = read_all(scheduler.schedule_file);
        // With the file gone, any write by the three calls below would show as the file coming
        // back.
        QFile::remove(scheduler.schedule_file);
        QVERIFY(!scheduler.remove_schedule(QStringLiteral("ffffffff")));
        QVERIFY(!scheduler.update_schedule(QStringLiteral("ffffffff"), json { { "time", "05:00" } }));
        QVERIFY(!scheduler.enable_schedule(QStringLiteral("ffffffff")));
        QVERIFY(!QFileInfo::exists(scheduler.schedule_file));

        // A name that is no field changes nothing but still recomputes and rewrites.
        clock.set(QStringLiteral("2025-03-05T04:00:00"));
        // At 04:00 today's 03:00 is over, so the recomputed next run is 6 March. It also overrides
        // the 1999 value passed in, which shows that callers cannot set next_run this way.
        const auto same
            = scheduler.update_schedule(a.id, json { { "colour", "red" }, { "next_run", "1999-01-01T00:00:00" } });
        QVERIFY(same);
        QCOMPARE(same->name, QStringLiteral("A"));
        QCOMPARE(same->next_run.value(), QStringLiteral("2025-03-06T03:00:00"));
        QVERIFY(read_all(scheduler.schedule_file) != before);
        QVERIFY(read_all(scheduler.schedule_file).contains("2025-03-06T03:00:00"));

        // 05:00 is still ahead of the clock's 04:00, so B lands on 5 March and overtakes A, which
        // has moved to 6 March.
        const auto moved = scheduler.update_schedule(b.id, json { { "time", "05:00" } });
        QCOMPARE(moved->next_run.value(), QStringLiteral("2025-03-05T05:00:00"));
        QCOMPARE(scheduler.get_next_scheduled_scan()->id, b.id);

        QVERIFY(scheduler.enable_schedule(b.id, false));
        QVERIFY(!scheduler.get_schedules()[1].next_run);
        QCOMPARE(scheduler.get_next_scheduled_scan()->id, a.id);
        // Enabling computes from the current time instead of restoring the old value: at 06:00 the
        // run of 5 March 05:00 is over, so 6 March is expected.
        clock.set(QStringLiteral("2025-03-05T06:00:00"));
        QVERIFY(scheduler.enable_schedule(b.id));
        QCOMPARE(scheduler.get_schedules()[1].next_run.value(), QStringLiteral("2025-03-06T05:00:00"));

        // Copies: changing one handed out does nothing to the list.
        auto copies = scheduler.get_schedules();
        copies[0].name = QStringLiteral("changed");
        QCOMPARE(scheduler.get_schedules()[0].name, QStringLiteral("A"));
    }

    // A name is rewritten only if it is the one that belongs to the old type and frequency, here
    // "Daily Quick Scan" for a quick daily scan. Any other name counts as the user's own and
    // stays, and a name passed in the same update wins.
    void name_follows_type_and_frequency_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("changes");  // JSON
        QTest::addColumn<QString>("expected");
        QTest::newRow("frequency") << "Daily Quick Scan"
                                   << R"({"frequency": "weekly", "day_of_week": 0})"
                                   << "Weekly Quick Scan";
        QTest::newRow("type and frequency") << "Daily Quick Scan"
                                            << R"({"scan_type": "full", "frequency": "monthly"})"
                                            << "Monthly Full Scan";
        QTest::newRow("named with the change") << "Daily Quick Scan"
                                               << R"({"frequency": "weekly", "name": "Mine"})"
                                               << "Mine";
        QTest::newRow("a name of the user's") << "Nightly"
                                              << R"({"frequency": "weekly"})"
                                              << "Nightly";
        QTest::newRow("another field") << "Daily Quick Scan"
                                       << R"({"time": "04:00"})"
                                       << "Daily Quick Scan";
    }
    void name_follows_type_and_frequency()
    {
        QFETCH(QString, name);
        QFETCH(QString, changes);
        QFETCH(QString, expected);
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        ScanScheduler scheduler(home.data_dir());
        const ScheduledScan added
            = scheduler.add_schedule(name, ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"));
        // The changes go in as one object, so type and frequency take effect together and the name
        // is built from both new values.
        const auto changed = scheduler.update_schedule(added.id, json::parse(changes.toStdString()));
        QVERIFY(changed);
        QCOMPARE(changed->name, expected);
        // Stored so, and read so at the next start.
        QCOMPARE(ScanScheduler(home.data_dir()).get_schedules().at(0).name, expected);
    }

    // A failed write does not undo the change in memory: the list and the file may differ until a
    // later write succeeds. The caller learns of it through the status argument.
    void failed_write_is_reported_and_change_kept()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        ScanScheduler scheduler(home.data_dir());
        QVERIFY(QDir().mkpath(scheduler.schedule_file));  // a folder where the file belongs
        WriteStatus status;
        const ScheduledScan a = scheduler.add_schedule(QStringLiteral("A"), ScanType::QUICK, ScanFrequency::DAILY,
            QStringLiteral("03:00"), std::nullopt, std::nullopt, std::nullopt, &status);
        QVERIFY(!status.ok);
        QVERIFY(status.error.contains(QStringLiteral("schedules.json")));
        QCOMPARE(scheduler.get_schedules().size(), size_t(1));

        // Set back to success so that the failure seen below must come from the removal. The call
        // still returns true, because its result says whether the id was found, not whether the
        // file was written.
        status = WriteStatus::success();
        QVERIFY(scheduler.remove_schedule(a.id, &status));
        QVERIFY(!status.ok);
        QVERIFY(scheduler.get_schedules().empty());
    }

    void loading_is_strict_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("count");

        // Holds the five members a record needs. The rows below add to it or take from it to find
        // where loading starts to refuse.
        const QByteArray minimal
            = R"({"id": "a1", "name": "n", "scan_type": "quick", "frequency": "daily", "time": "03:00"})";
        QTest::newRow("minimal record") << ("[" + minimal + "]") << 1;
        QTest::newRow("empty list") << QByteArray("[]") << 0;
        QTest::newRow("not JSON") << QByteArray("[{") << 0;
        QTest::newRow("object at top") << minimal << 0;
        QTest::newRow("element not an object") << ("[" + minimal + ", 3]") << 1;  // the good one stays
        QTest::newRow("missing time") << QByteArray(
            R"([{"id": "a", "name": "n", "scan_type": "quick", "frequency": "daily"}])")
                                      << 0;
        // Loading refuses an unknown member, whereas update_schedule ignores one.
        QTest::newRow("member that is no field") << QByteArray(
            R"([{"id": "a", "name": "n", "scan_type": "quick", "frequency": "daily", "time": "03:00", "colour": 1}])")
                                                 << 0;
    }

    void loading_is_strict()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, count);
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        const QString file = tolvane::test::write_file(home.data_dir() + QStringLiteral("/schedules.json"), content);
        ScanScheduler scheduler(home.data_dir());
        const auto records = scheduler.get_schedules();
        QCOMPARE(int(records.size()), count);
        QCOMPARE(tolvane::test::bytes_kept(file), content);  // loading loses nothing
        // One record means the minimal one was accepted, so these checks show the defaults for
        // absent members: enabled, no paths, no last run, no weekday, and a next run worked out at
        // load time.
        if (count == 1) {
            QVERIFY(records[0].enabled);
            QVERIFY(!records[0].custom_paths && !records[0].last_run && !records[0].day_of_week);
            QCOMPARE(records[0].next_run.value(), QStringLiteral("2025-03-05T03:00:00"));
        }
    }

    // Loading keeps records whose values have the wrong type or form instead of dropping them.
    // They get no next run, so they stay listed but cannot fire until repaired.
    void loading_recomputes_enabled_and_keeps_odd_records()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T10:00:00"));
        // At 10:00 on 5 March the stored run of "old" is four days late. The other three are
        // disabled, have wrongly typed values, or have a time that cannot be parsed.
        const QByteArray content = R"([
  {"id": "old", "name": "missed while closed", "scan_type": "quick", "frequency": "daily", "time": "03:00",
   "next_run": "2025-03-01T03:00:00", "last_run": "2025-02-28T03:00:12.5"},
  {"id": "off", "name": "disabled", "scan_type": "full", "frequency": "daily", "time": "03:00",
   "enabled": false, "next_run": "not a date"},
  {"id": "typ", "name": "wrong types", "scan_type": "quick", "frequency": "weekly", "time": 300,
   "day_of_week": "2", "custom_paths": ["/a", 1]},
  {"id": "bad", "name": "bad time", "scan_type": "quick", "frequency": "daily", "time": "3 am"}
])";
        tolvane::test::write_file(home.data_dir() + QStringLiteral("/schedules.json"), content);
        Fired fired;
        ScanScheduler scheduler(home.data_dir(), fired.callback(), 10ms);
        const auto records = scheduler.get_schedules();
        QCOMPARE(records.size(), size_t(4));
        QCOMPARE(records[0].next_run.value(), QStringLiteral("2025-03-06T03:00:00"));  // skipped, not caught up
        QCOMPARE(records[0].last_run.value(), QStringLiteral("2025-02-28T03:00:12.5"));
        QCOMPARE(records[1].next_run.value(), QStringLiteral("not a date"));  // disabled keeps its own
        QVERIFY(!records[2].next_run);
        // The number 300 is shown as text in the record. Without a colon it is no valid time,
        // hence no next run.
        QCOMPARE(records[2].time, QStringLiteral("300"));
        QVERIFY(!records[3].next_run);
        QCOMPARE(scheduler.get_next_scheduled_scan()->id, QStringLiteral("old"));

        // Many passes: the odd records never fire, the sound one fires at its time.
        scheduler.start();
        QVERIFY(clock.wait_passes(3));
        QVERIFY(fired.get().empty());
        clock.set(QStringLiteral("2025-03-06T03:00:30"));
        QVERIFY(clock.wait_passes(3));
        scheduler.stop();
        QCOMPARE(fired.ids(), QStringList { QStringLiteral("old") });

        // The wrong-typed values survive the rewrite exactly; assigning one replaces it.
        const json written = json::parse(read_all(scheduler.schedule_file).toStdString());
        // The firing of "old" rewrote the whole list. The time must come out as the number 300
        // again, not as the text "300" that the record shows.
        QCOMPARE(written[2]["time"], json(300));
        QCOMPARE(written[2]["day_of_week"], json("2"));
        QCOMPARE(written[2]["custom_paths"], json::parse(R"(["/a", 1])"));
        // The clock stands at 03:00:30 on Thursday 6 March and weekday 3 is Thursday, so 04:00 is
        // still to come on the same day.
        const auto repaired = scheduler.update_schedule(
            QStringLiteral("typ"), json { { "time", "04:00" }, { "day_of_week", 3 }, { "custom_paths", nullptr } });
        QCOMPARE(repaired->next_run.value(), QStringLiteral("2025-03-06T04:00:00"));  // 6 March is a Thursday
    }

    void loop_fires_each_occurrence_once()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:59:30"));
        Fired fired;
        // The short wait between passes lets a test see many of them within the 5 second limit.
        ScanScheduler scheduler(home.data_dir(), fired.callback(), 10ms);
        const ScheduledScan a = scheduler.add_schedule(
            QStringLiteral("A"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"));
        scheduler.start();
        QVERIFY(scheduler.is_running());
        QVERIFY(clock.wait_passes(3));
        QVERIFY(fired.get().empty());
        QCOMPARE(clock.take_loop_threads().size(), size_t(1));  // the loop runs on the named thread

        clock.set(QStringLiteral("2025-03-05T03:00:10"));
        // Waits for more passes than one firing needs. A record whose next run was not moved
        // forward would fire again in each of them.
        QVERIFY(clock.wait_passes(5));
        QCOMPARE(fired.ids(), QStringList { a.id });
        auto now_stored = scheduler.get_schedules()[0];
        // last_run holds the time the pass read, 03:00:10, not the planned 03:00:00.
        QCOMPARE(now_stored.last_run.value(), QStringLiteral("2025-03-05T03:00:10"));
        QCOMPARE(now_stored.next_run.value(), QStringLiteral("2025-03-06T03:00:00"));
        QVERIFY(read_all(scheduler.schedule_file).contains("\"last_run\": \"2025-03-05T03:00:10\""));

        // Four days missed (a suspended machine): one firing, then the next occurrence.
        clock.set(QStringLiteral("2025-03-09T10:15:00.250000"));
        QVERIFY(clock.wait_passes(5));
        scheduler.stop();
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the comma in the list would split the macro's arguments.
        QCOMPARE(fired.ids(), (QStringList { a.id, a.id }));
        now_stored = scheduler.get_schedules()[0];
        QCOMPARE(now_stored.last_run.value(), QStringLiteral("2025-03-09T10:15:00.250000"));
        QCOMPARE(now_stored.next_run.value(), QStringLiteral("2025-03-10T03:00:00"));
    }

    void due_records_fire_in_list_order_with_one_now()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        Fired fired;
        ScanScheduler scheduler(home.data_dir(), fired.callback(), 10ms);
        const auto a = scheduler.add_schedule(
            QStringLiteral("A"), ScanType::FULL, ScanFrequency::DAILY, QStringLiteral("03:00"));
        // B is due half an hour before A but was added after it. That tells list order, which is
        // expected, from order by time.
        const auto b = scheduler.add_schedule(
            QStringLiteral("B"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("02:30"));
        const auto later = scheduler.add_schedule(
            QStringLiteral("C"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("04:00"));
        // Moved before start(), so that the first pass finds A and B due together while C at 04:00
        // is not.
        clock.set(QStringLiteral("2025-03-05T03:00:05"));
        scheduler.start();  // the first pass runs at once
        QVERIFY(clock.wait_passes(1));
        scheduler.stop();

        const auto got = fired.get();
        QCOMPARE(fired.ids(), (QStringList { a.id, b.id }));
        QVERIFY(!got[0].last_run);  // the copy as it was when found due
        const auto records = scheduler.get_schedules();
        QCOMPARE(records[0].last_run.value(), QStringLiteral("2025-03-05T03:00:05"));
        QCOMPARE(records[1].last_run, records[0].last_run);
        QVERIFY(!records[2].last_run);
        QCOMPARE(records[2].id, later.id);
    }

    void failing_save_is_printed_and_loop_goes_on()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        Fired fired;
        ScanScheduler scheduler(home.data_dir(), fired.callback(), 10ms);
        const auto a = scheduler.add_schedule(
            QStringLiteral("A"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"));
        const auto b = scheduler.add_schedule(
            QStringLiteral("B"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"));
        QFile::remove(scheduler.schedule_file);
        QVERIFY(QDir().mkpath(scheduler.schedule_file));  // every write fails now
        // Exactly the planned moment: a record is due when its next run equals now, not only once
        // it has passed.
        clock.set(QStringLiteral("2025-03-05T03:00:00"));
        {
            CaptureStdout out;
            scheduler.start();
            // Two passes fire and fail, the others find nothing due. That A does not fire again
            // shows its next run had moved forward in memory although the save failed.
            QVERIFY(clock.wait_passes(4));
            scheduler.stop();
            // A's save failed and ended the pass; B fired in the next one; neither twice.
            QCOMPARE(fired.ids(), (QStringList { a.id, b.id }));
            const QStringList lines = out.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // One line for each failed save; passes with nothing due print nothing.
            QCOMPARE(lines.size(), 2);
            for (const QString &line : lines) {
                QVERIFY2(line.startsWith(QStringLiteral("Scheduler error: ")), qPrintable(line));
                QVERIFY(line.contains(QStringLiteral("schedules.json")));
            }
        }
        // Once the file can be written again, the restarted loop writes it.
        QVERIFY(QDir(scheduler.schedule_file).removeRecursively());
        clock.set(QStringLiteral("2025-03-06T03:00:20"));
        scheduler.start();
        QVERIFY(clock.wait_passes(2));
        scheduler.stop();
        // Two firings from the first day and two from the second: the stop and the failed saves
        // lost neither record.
        QCOMPARE(fired.ids().size(), 4);
        QCOMPARE(read_all(scheduler.schedule_file).count("\"last_run\": \"2025-03-06T03:00:20\""), 2);
    }

    void stop_is_prompt_and_restart_runs_one_loop()
    {
        TestHome home;
        FakeClock clock(QStringLiteral("2025-03-05T02:00:00"));
        {
            ScanScheduler scheduler(home.data_dir());  // the real 60 s wait
            const int before = clock.passes();
            scheduler.start();
            // wait_passes(1) would not do here: it needs one more pass to begin, and with a 60
            // second wait that would run into the 5 second limit.
            QVERIFY(clock.wait_until_passes(before + 1));  // the first pass at once
            QElapsedTimer timer;
            timer.start();
            // The loop is in or near its 60 second wait by now, so stop() can return within 2
            // seconds only if it cuts that wait short.
            scheduler.stop();
            QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
            QVERIFY(!scheduler.is_running());
            scheduler.stop();  // stopping again does nothing
        }

        ScanScheduler scheduler(home.data_dir(), {}, 5ms);
        // Quick start and stop rounds would leave extra loops behind if stop() returned before its
        // thread had ended or if the second start() made another one.
        for (int i = 0; i < 5; ++i) {
            scheduler.start();
            scheduler.start();  // already running: nothing
            scheduler.stop();
        }
        scheduler.start();
        QVERIFY(clock.wait_passes(1));
        // Drops the threads noted during the rounds above. A loop left over from one of them would
        // add a second id in the next ten passes and break the count of one.
        clock.take_loop_threads();
        QVERIFY(clock.wait_passes(10));
        QCOMPARE(clock.take_loop_threads().size(), size_t(1));
        scheduler.stop();
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include below it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestScanScheduler)
#include "test_scan_scheduler.moc"
