/*
 * Runs real-time protection end to end against a temporary home folder. A test configures a
 * fixture, starts protection, writes sample or harmless files into watched folders, then polls the
 * reported threats and the scan counter until they reach the expected numbers. Since silence alone
 * proves little, tests that expect nothing more to happen write a marker file and wait for the
 * counter to include it before they check. The watcher's catch-up walk and the parsing of the
 * download folder setting are tested directly, without a fixture. Settings that steer a start,
 * such as the engine choice or the watcher kind, are put in place before start().
 */
#include "realtime/folder_watcher.h"
#include "realtime/realtime_protection.h"
#include "realtime/realtime_rules.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_store.h"
#include "support/realtime_fixture.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Writes a file whose name is raw bytes (a QString cannot hold bytes that are not UTF-8).
QByteArray write_raw(const QString &dir, const QByteArray &name, const QByteArray &content)
{
    // The folder is encoded and the name appended as bytes, so the name never passes through a
    // QString. A byte such as 0xff reaches the file system unchanged.
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    // An existing file is cut to zero length first. If the open fails, the caller gets an empty
    // array, which it must check, since no path is empty.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return {};
    // A short write counts as a failure too. The result is kept in a variable so that the
    // descriptor is closed on both outcomes.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size());
    ::close(fd);
    return written ? path : QByteArray();
}

// Asks about the exact bytes of a path, which QFile::exists cannot do for a name that is not valid
// UTF-8.
bool exists_raw(const QByteArray &path)
{
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    struct stat st { };
    return ::lstat(path.constData(), &st) == 0;
}

}  // namespace

// QtTest runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name without that ending. The tests share no fields;
// what they need is built locally, so one test's files and counts do not reach the next.
class TestRealtimeProtection : public QObject {
    Q_OBJECT

private slots:
    // A skip in initTestCase skips the whole class, so the tests below may take clamscan for
    // granted. clamd is checked separately where it is needed.
    void initTestCase()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
    }
    // Runs after each test and data row, failed ones included. The clock overrides below capture a
    // local variable by reference, so one left in place would be called after that variable is
    // gone.
    void cleanup() { Clock::reset(); }

    // Follows one threat through all its visible effects: the event, the vanished file, the store
    // entry and the day's count. The marker at the end then gives a second report time to show up.
    void threat_in_downloads_is_quarantined_reported_once_and_counted()
    {
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        QVERIFY(f.realtime->is_running());
        const QString eicar = write_eicar(f.downloads + QStringLiteral("/invoice.com"));
        // Runs the event loop while it polls, for up to 15 seconds, and goes on as soon as the
        // value matches.
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        const ThreatEvent event = f.reported().first();
        QVERIFY2(event.threat_name.startsWith(QStringLiteral("Eicar-Test-Signature")), qPrintable(event.threat_name));
        QCOMPARE(event.file_path.display(), eicar);
        QCOMPARE(event.action, ThreatAction::Quarantined);
        QVERIFY(!QFile::exists(eicar));
        // The store entry is named after the file with .quarantine appended, so invoice.com
        // becomes invoice.com.quarantine. Comparing the whole list also shows that nothing else
        // was stored.
        QCOMPARE(f.quarantine_entries(), QStringList { QStringLiteral("invoice.com.quarantine") });

        // A clean file is counted, not reported; the threat was not reported twice.
        f.write_marker_and_wait(f.downloads, 2);
        // The count of 2 waited for above is invoice.com plus the marker, so this check comes
        // after a later file has gone through the same path.
        QCOMPARE(f.reported().size(), 1);
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, 1);
    }

    // The watcher scans a file the moment it appears, so a restored threat must be vouched
    // for before it is back, not after: otherwise it goes straight back to the quarantine.
    void a_file_being_restored_is_left_alone()
    {
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        const QString restored = f.downloads + QStringLiteral("/restored.com");
        // The announcement is made before the file exists, so there is no moment at which the
        // watcher could meet it unannounced.
        f.realtime->begin_restore(FilePath::from_text(restored));
        write_eicar(restored);
        // A restore that failed vouches for nothing that comes there later.
        const QString failed = f.downloads + QStringLiteral("/failed.com");
        f.realtime->begin_restore(FilePath::from_text(failed));
        // Ends the restore without trust_restored_file, which is what separates the two paths:
        // both files hold the same threat, and only this one may be reported.
        f.realtime->end_restore(FilePath::from_text(failed));
        write_eicar(failed);
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        QCOMPARE(f.reported().first().file_path.display(), failed);
        // Seen while the restore was under way, and vouched for once it is done.
        f.realtime->trust_restored_file(FilePath::from_text(restored));
        // The 2 stands for failed.com and the marker. restored.com must not be part of it, since a
        // vouched file is passed over rather than scanned and forgiven.
        f.write_marker_and_wait(f.downloads, 2);
        QCOMPARE(f.reported().size(), 1);
        QVERIFY(QFile::exists(restored));
    }

    void files_are_not_held_for_the_batch_delay()
    {
        // A delay far beyond every wait below: nothing may sit it out.
        RealtimeOptions options = Fixture::no_resident();
        // 3600 * 1000 ms is one hour, while the waits below end after 15 seconds. A batch that sat
        // out the delay would therefore fail the test instead of merely slowing it down.
        options.batch_delay_ms = 3600 * 1000;
        Fixture f(options);
        QVERIFY(f.realtime->start().ok);
        // A lone file in a quiet folder.
        const QString lone = write_eicar(f.downloads + QStringLiteral("/lone.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        QCOMPARE(f.reported().first().file_path.display(), lone);
        // Files that keep arriving, gathered until they pause.
        constexpr int kFiles = 20;
        // The files are written without a pause, so they can gather into a batch. The threat comes
        // after them, and its report shows that the gathering ended by itself.
        for (int i = 0; i < kFiles; ++i)
            write_file(f.downloads + QStringLiteral("/clean-%1.txt").arg(i), QByteArray::number(i));
        const QString last = write_eicar(f.downloads + QStringLiteral("/last.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 15000);
        QCOMPARE(f.reported().last().file_path.display(), last);
        // The total is 22: the 20 clean files, lone.com and last.com. It proves that no file was
        // dropped while the batch was gathered.
        QTRY_COMPARE_WITH_TIMEOUT(f.scanned(), kFiles + 2, 15000);
    }

    // The first two rows change the engine and the third changes the watcher, so raw names are
    // tried over the socket, on the command line and through directory listing.
    void names_that_are_not_utf8_are_scanned_by_their_bytes_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::addColumn<bool>("polling");
        QTest::newRow("resident engine") << true << false;
        QTest::newRow("clamscan") << false << false;
        QTest::newRow("clamscan, listing watcher") << false << true;
    }
    void names_that_are_not_utf8_are_scanned_by_their_bytes()
    {
        // The names given to QFETCH must match the columns added in the _data slot, types
        // included, or the test stops with an error.
        QFETCH(bool, resident);
        QFETCH(bool, polling);
        if (resident && Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        RealtimeOptions options = resident ? Fixture::with_resident() : Fixture::no_resident();
        options.force_fallback_watcher = polling;
        Fixture f(options);
        // start() returns before the resident engine has loaded. Without the wait that follows for
        // that row, the files might be scanned by the fallback and the row would not test what it
        // names.
        QVERIFY(f.realtime->start().ok);
        if (resident)
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        // Both names decode to the same text: only their bytes tell them apart.
        const QByteArray one = write_raw(f.downloads, "a\xff.com", eicar_bytes());
        const QByteArray two = write_raw(f.downloads, "a\xfe.com", eicar_bytes());
        const QByteArray clean = write_raw(f.downloads, "c\xff.txt", "clean\n");
        // write_raw signals failure by an empty path. Checked here, a file that could not be
        // written is not mistaken later for one that was quarantined.
        QVERIFY(!one.isEmpty() && !two.isEmpty() && !clean.isEmpty());
        // The premise of the test. Neither byte is valid UTF-8, so both names decode to the same
        // replacement character; code that kept paths as text would merge the two files.
        QCOMPARE(QFile::decodeName(one), QFile::decodeName(two));

        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 20000);
        // Four files are expected: two threats, the clean file and the marker.
        f.write_marker_and_wait(f.downloads, 4);
        const QList<ThreatEvent> reported = f.reported();
        QCOMPARE(reported.size(), 2);
        for (const ThreatEvent &event : reported) {
            QCOMPARE(event.action, ThreatAction::Quarantined);
            // Both events show the same text, so the display path cannot tell which file was
            // meant. The raw existence checks and the stored records below settle that.
            QCOMPARE(event.file_path.display(), QFile::decodeName(one));
        }
        QVERIFY(!exists_raw(one));
        QVERIFY(!exists_raw(two));
        QVERIFY(exists_raw(clean));
        // Each entry's record holds the exact former path.
        QCOMPARE(f.quarantine_entries().size(), 2);
        // A set of bytes is used because the order of the listing does not matter. Had both
        // records held the same path, the set would have one element and the comparison with two
        // would fail.
        QSet<QByteArray> records;
        for (const QString &meta : QDir(f.config->quarantine_dir).entryList({ QStringLiteral("*.meta") })) {
            QFile file(f.config->quarantine_dir + QLatin1Char('/') + meta);
            QVERIFY(file.open(QIODevice::ReadOnly));
            records << QuarantineRecord::from_bytes(file.readAll()).path.bytes();
        }
        QCOMPARE(records, (QSet<QByteArray> { one, two }));
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, 2);
        ::unlink(clean.constData());  // the test home's clean-up lists by text and would miss it
    }

    void threat_left_in_place_when_quarantine_is_off()
    {
        Fixture f;
        // Set before the start, so the first scan already sees it. Detection is unchanged; the
        // setting decides only what happens to the file afterwards.
        QVERIFY(f.config->set("quarantine_threats", false));
        QVERIFY(f.realtime->start().ok);
        const QString eicar = write_eicar(f.downloads + QStringLiteral("/keep.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // The action tells the receiver that the file is still there. The two checks below confirm
        // it from both sides: the file exists and the store is empty.
        QCOMPARE(f.reported().first().action, ThreatAction::Reported);
        QVERIFY(QFile::exists(eicar));
        QVERIFY(f.quarantine_entries().isEmpty());
    }

    // Threats found together are moved and counted together: each reported once, and the
    // counts as stored (what the dashboard reads, after a restart too) agree with the reports.
    void a_burst_of_threats_is_counted_as_reported_data()
    {
        QTest::addColumn<bool>("quarantine");
        QTest::addColumn<bool>("resident");
        QTest::addColumn<int>("threats");
        QTest::newRow("quarantined, resident engine") << true << true << 40;
        // Each looked at again by the engine before it moves, one at a time.
        QTest::newRow("quarantined, clamscan") << true << false << 6;
        QTest::newRow("left in place, clamscan") << false << false << 40;
    }
    // Compares three views of the same burst: the events, the quarantine folder and the counts on
    // disk. A threat lost or counted twice in one of them makes the views disagree.
    void a_burst_of_threats_is_counted_as_reported()
    {
        QFETCH(bool, quarantine);
        QFETCH(bool, resident);
        QFETCH(int, threats);
        if (resident && Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(resident ? Fixture::with_resident() : Fixture::no_resident());
        QVERIFY(f.config->set("quarantine_threats", quarantine));
        QVERIFY(f.realtime->start().ok);
        if (resident)
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        const int kThreats = threats;
        QSet<QString> written;
        for (int i = 0; i < kThreats; ++i)
            written << write_eicar(f.downloads + QStringLiteral("/burst-%1.com").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), kThreats, 60000);
        // For the rows with 40 threats this waits for 41 scanned files, the last being the marker,
        // so that late or repeated reports arrive before the list is copied.
        f.write_marker_and_wait(f.downloads, kThreats + 1);

        const QList<ThreatEvent> reported = f.reported();
        QCOMPARE(reported.size(), kThreats);
        QSet<QString> paths;
        for (const ThreatEvent &event : reported) {
            QCOMPARE(event.action, quarantine ? ThreatAction::Quarantined : ThreatAction::Reported);
            paths << event.file_path.display();
        }
        // Together with the size check this rules out repeats: 40 events of which two named the
        // same file would give a set of 39 paths.
        QCOMPARE(paths, written);
        QCOMPARE(f.quarantine_entries().size(), quarantine ? kThreats : 0);
        // Only threats that were moved count as blocked. With quarantine off, the 40 reports go
        // with a count of 0.
        const int blocked = quarantine ? kThreats : 0;
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, blocked);
        // A second Config reads the settings from disk, so the checks below see what was saved and
        // not what the running component holds in memory.
        const Config stored(Platform::current());
        QCOMPARE(stored.realtime_threats_blocked_today(), blocked);
        QCOMPARE(stored.threats_blocked_total(), blocked);
        QSet<QString> left;
        for (const FilePath &path : stored.threats_left())
            left << QFile::decodeName(path.bytes());
        // The stored list of threats left holds the files still in their place: none after
        // quarantine, all the written ones when they were only reported.
        QCOMPARE(left, quarantine ? QSet<QString> {} : written);
    }

    void skipped_files_are_not_scanned_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("excluded folder") << QStringLiteral("private/sub/e.com");
        QTest::newRow("excluded folder itself") << QStringLiteral("private/e.com");
        // The test sets no extension of its own, so this row relies on one that is already
        // excluded in the fixture's configuration.
        QTest::newRow("excluded extension") << QStringLiteral("e.TMP");
        QTest::newRow("firefox partial") << QStringLiteral("e.com.part");
        QTest::newRow("chrome partial") << QStringLiteral("e.com.crdownload");
        QTest::newRow("safari partial") << QStringLiteral("e.com.download");
    }
    void skipped_files_are_not_scanned()
    {
        QFETCH(QString, relative);
        Fixture f;
        f.home.make_dir(QStringLiteral("Downloads/private/sub"));
        // The exclusion is given once for the folder, and the rows place the file directly in it
        // and one level deeper, so it must cover the whole subtree.
        QVERIFY(f.config->add_exclusion(f.downloads + QStringLiteral("/private")));
        // A folder whose name only starts like the excluded one is still watched.
        const QString neighbour = f.home.make_dir(QStringLiteral("Downloads/private-not"));
        QVERIFY(f.realtime->start().ok);

        const QString path = write_eicar(f.downloads + QLatin1Char('/') + relative);
        // Waiting for exactly one scanned file does two jobs: the marker in the neighbouring
        // folder proves that folder is watched, and the skipped file must not have been counted
        // before it.
        f.write_marker_and_wait(neighbour, 1);
        QVERIFY(f.reported().isEmpty());
        QVERIFY(QFile::exists(path));

        // Only the browser rows go on from here. In the other rows the file stays excluded, so
        // there is no second half to test.
        if (is_partial_download(relative)) {
            // Renamed to its final name by the browser: now it is scanned.
            const QString final_name = f.downloads + QStringLiteral("/done.com");
            // The rename changes no content, so the new name alone has to trigger the scan.
            QVERIFY(QFile::rename(path, final_name));
            QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
            QCOMPARE(f.reported().first().file_path.display(), final_name);
        }
    }

    void new_folders_are_watched_data()
    {
        QTest::addColumn<bool>("removable");
        QTest::newRow("subfolder of Downloads") << false;
        QTest::newRow("drive under the media root") << true;
    }
    void new_folders_are_watched()
    {
        QFETCH(bool, removable);
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        const QString base = removable ? f.media : f.downloads;
        // mkpath creates both levels in one go. An inotify watch covers a single directory and not
        // its subtree, so NEW has to be noticed before deeper can get a watch of its own.
        QVERIFY(QDir().mkpath(base + QStringLiteral("/NEW/deeper")));
        // Written at once, possibly before the new folders are watched.
        write_eicar(base + QStringLiteral("/NEW/deeper/early.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // Waits until the folder is listed as watched, so that late.com tests the live watch,
        // while early.com may have been found by the look into the new folder.
        QTRY_VERIFY(f.realtime->watched_folders().contains(base + QStringLiteral("/NEW/deeper")));
        write_eicar(base + QStringLiteral("/NEW/deeper/late.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 15000);

        // A folder moved in from elsewhere brings its files along.
        const QString outside = f.home.make_dir(QStringLiteral("elsewhere/pack"));
        write_eicar(outside + QStringLiteral("/inside.com"));
        // Both places lie in the test home, so this is a plain rename. The kernel announces the
        // folder only; inside.com gets no event and must be found by looking into the folder.
        QVERIFY(QFile::rename(outside, base + QStringLiteral("/pack")));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 3, 15000);
        QCOMPARE(f.reported().last().file_path.display(), base + QStringLiteral("/pack/inside.com"));
    }

    void nothing_is_reported_after_stop()
    {
        Fixture f;
        f.realtime->stop();  // never started: harmless
        QVERIFY(f.realtime->start().ok);
        // Stop races the batch of this file: whatever was reported, stop() ends it.
        write_eicar(f.downloads + QStringLiteral("/racing.com"));
        // Called without a pause, so the batch may or may not have been scanned by now. Both
        // outcomes are accepted; what counts is that nothing follows.
        f.realtime->stop();
        QVERIFY(!f.realtime->is_running());
        QVERIFY(f.realtime->watched_folders().isEmpty());
        // Either 0 or 1, depending on who won the race. The later check compares with this number
        // instead of a fixed one.
        const int reported_at_stop = f.reported().size();

        const QString while_stopped = write_eicar(f.downloads + QStringLiteral("/while_stopped.com"));
        // Started again, a marker proves the watching works; the earlier file stays unseen.
        QVERIFY(f.realtime->start().ok);
        // The expected count is taken relative to the present one, because racing.com may or may
        // not have been counted before the stop.
        f.write_marker_and_wait(f.downloads, f.scanned() + 1);
        // Catches two errors at once: a late report from the first run, and a report of the file
        // written while protection was off.
        QCOMPARE(f.reported().size(), reported_at_stop);
        QVERIFY(QFile::exists(while_stopped));
    }

    void listing_watcher_reports_the_same()
    {
        RealtimeOptions options = Fixture::no_resident();
        // Forces the watcher that compares directory listings, which is used here in place of
        // inotify, so its results can be held to the same expectations.
        options.force_fallback_watcher = true;
        Fixture f(options);
        QVERIFY(f.realtime->start().ok);
        write_eicar(f.downloads + QStringLiteral("/polled.com"));
        // The folder is made after the start, so the listing has to take in new subfolders as well
        // as new files.
        QVERIFY(QDir().mkpath(f.downloads + QStringLiteral("/later")));
        write_eicar(f.downloads + QStringLiteral("/later/polled2.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 15000);
        // Two threats and the marker make three. Listing the same files again must not raise the
        // count or repeat a report.
        f.write_marker_and_wait(f.downloads, 3);
        QCOMPARE(f.reported().size(), 2);
    }

    void start_fails_with_a_reason_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<RealtimeStartFailure>("failure");
        QTest::newRow("no folder to watch") << QStringLiteral("no folder") << RealtimeStartFailure::NoFolder;
        QTest::newRow("no engine") << QStringLiteral("no engine") << RealtimeStartFailure::NoEngine;
        QTest::newRow("no signatures") << QStringLiteral("no signatures") << RealtimeStartFailure::NoSignatures;
    }
    // Takes away one precondition per row and leaves the others in place, so the reported reason
    // can only come from that one.
    void start_fails_with_a_reason()
    {
        QFETCH(QString, what);
        QFETCH(RealtimeStartFailure, failure);
        // Created first, so that the platform settings read on the next lines already point into
        // the test home.
        TestHome home;
        Config config(Platform::current());
        Platform platform = Platform::current();
        if (what != QStringLiteral("no folder"))
            home.make_dir(QStringLiteral("Downloads"));
        if (what == QStringLiteral("no engine")) {
            // PATH and the program's own folder are both turned to places without clamscan,
            // because the scanner can find an engine through either.
            platform.environment.insert(QStringLiteral("PATH"), home.path() + QStringLiteral("/nothing"));
            platform.base_dir = home.path();
        }
        ClamAVScanner scanner(config, platform);
        // The database can only be written once the scanner exists, since the scanner decides
        // where its folder is.
        if (what != QStringLiteral("no signatures"))
            make_test_database(scanner.database_dir);
        RealtimeOptions options = Fixture::no_resident();
        // Points the drive search at a folder that does not exist. A real media folder on the
        // machine would otherwise count as something to watch and hide the NoFolder failure.
        options.removable_roots = { home.path() + QStringLiteral("/no-media") };
        RealtimeProtection realtime(
            scanner, config, [](const ThreatEvent &) {}, options);
        const RealtimeStartResult result = realtime.start();
        QVERIFY(!result.ok);
        QCOMPARE(result.failure, failure);
        // A failed start must leave nothing half running: no watches, no running state, and a
        // stop() that is accepted all the same.
        QVERIFY(!realtime.is_running());
        QVERIFY(realtime.watched_folders().isEmpty());
        realtime.stop();
    }

    void counts_start_again_at_local_midnight()
    {
        // Declared before the fixture and therefore destroyed after it, because the override reads
        // this variable for as long as protection may ask for the time.
        LocalDateTime now { QDate(2025, 3, 9), QTime(23, 59, 59), 0 };
        Clock::set_override([&now] { return now; });
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        write_eicar(f.downloads + QStringLiteral("/late.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.realtime->get_stats().threats_blocked_today, 1, 15000);
        // Threats count as they are reported, files when their batch ends.
        QTRY_COMPARE_WITH_TIMEOUT(f.scanned(), 1, 15000);
        // Assigning the captured variable moves the clock one second on, into the next day. Both
        // counts had to arrive first; a batch still running would end after midnight and count its
        // file for the new day.
        now = { QDate(2025, 3, 10), QTime(0, 0, 0), 1 };
        QCOMPARE(f.realtime->get_stats().files_monitored_today, 0);
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, 0);
        // One is enough here: the count began again at 0, so the marker is the first file of the
        // new day.
        f.write_marker_and_wait(f.downloads, 1);
    }

    void counts_agree_after_a_restart()
    {
        LocalDateTime now { QDate(2025, 3, 9), QTime(12, 0, 0), 0 };
        Clock::set_override([&now] { return now; });
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        write_eicar(f.downloads + QStringLiteral("/found.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.realtime->get_stats().threats_blocked_today, 1, 15000);
        f.write_marker_and_wait(f.downloads, 2);
        // Stopped before the stored counts are read again, so that nothing adds to them while the
        // second component is compared with them.
        f.realtime->stop();

        // The program starts again: a new store read from the file, a new component.
        Config config(Platform::current());
        ClamAVScanner scanner(config);
        // This component is never started. Its statistics have to come from the stored
        // configuration alone.
        RealtimeProtection restarted(
            scanner, config, [](const ThreatEvent &) {}, Fixture::no_resident());
        // The two files are found.com and the marker; only the first of them was a threat.
        QCOMPARE(restarted.get_stats().files_monitored_today, 2);
        QCOMPARE(restarted.get_stats().threats_blocked_today, 1);
        QCOMPARE(config.realtime_files_monitored_today(), 2);
        // Counted on from there, and both gone together at local midnight.
        QVERIFY(config.count_files_monitored(3));
        // 2 stored files plus 3 more make 5, read back through yet another Config to show that the
        // addition was saved at once.
        QCOMPARE(Config(Platform::current()).realtime_files_monitored_today(), 5);
        now = { QDate(2025, 3, 10), QTime(0, 0, 0), 1 };
        QCOMPARE(restarted.get_stats().files_monitored_today, 0);
        QCOMPARE(restarted.get_stats().threats_blocked_today, 0);
        // The store is read afresh as well, so the zero does not depend on the running component
        // having noticed the change of day.
        QCOMPARE(Config(Platform::current()).realtime_files_monitored_today(), 0);
    }

    void resident_engine_or_fallback_reports_the_threat_data()
    {
        QTest::addColumn<bool>("clamd_available");
        QTest::newRow("resident engine") << true;
        QTest::newRow("clamd missing: clamscan") << false;
    }
    void resident_engine_or_fallback_reports_the_threat()
    {
        QFETCH(bool, clamd_available);
        // Given a list of folders, findExecutable searches those and not PATH, which often lacks
        // /usr/sbin for ordinary users.
        const QString clamd = QStandardPaths::findExecutable(
            QStringLiteral("clamd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin") });
        if (clamd_available && clamd.isEmpty())
            QSKIP("clamd is not installed");
        RealtimeOptions options;
        // A path that does not exist makes the resident engine impossible while protection itself
        // still starts, which forces the way through clamscan.
        options.clamd_path = clamd_available ? clamd : QStringLiteral("/nonexistent/clamd");
        Fixture f(options);
        // This path lies in the test's own configuration folder, so searching for processes that
        // name it finds this engine and not a clamd belonging to the system.
        const QString conf = f.config->config_dir + QStringLiteral("/clamd.conf");
        QVERIFY(f.realtime->start().ok);
        if (clamd_available)
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);

        const QString eicar = write_eicar(f.downloads + QStringLiteral("/sample.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // ClamAV appends .UNOFFICIAL to names from databases that are not its own signed ones,
        // such as the test database used here.
        QCOMPARE(f.reported().first().threat_name, QStringLiteral("Eicar-Test-Signature.UNOFFICIAL"));
        QCOMPARE(f.reported().first().action, ThreatAction::Quarantined);

        // Without clamd there is no engine to hand out and no process to find. The rest of the
        // test needs both, so this row ends here.
        if (!clamd_available) {
            QVERIFY(f.realtime->resident_engine() == nullptr);
            QCOMPARE(processes_naming(conf), 0);
            return;
        }
        // The batch went through the resident engine: its log names the file. The engine's
        // output reaches the log file through the program, a moment after the answer.
        const QByteArray logged = (eicar + QStringLiteral(": Eicar-Test-Signature.UNOFFICIAL FOUND")).toUtf8();
        QTRY_VERIFY_WITH_TIMEOUT(read_all(f.config->logs_dir + QStringLiteral("/clamd.log")).contains(logged), 10000);
        QCOMPARE(processes_naming(conf), 1);

        // An on-demand scan through it gives the events of a command-line scan.
        const QString tree = f.home.make_dir(QStringLiteral("scan-me/sub"));
        write_eicar(tree + QStringLiteral("/bad.com"));
        // The path climbs out of sub again, so clean.txt ends up directly in scan-me and the scan
        // has to cover two levels.
        write_file(tree + QStringLiteral("/../clean.txt"), "clean\n");
        QList<ScanEvent> events;
        const auto engine = f.realtime->resident_engine();
        QVERIFY(engine);
        QVERIFY(resident_scan(
            *engine, f.home.path() + QStringLiteral("/scan-me"), {}, [] { return false; },
            [&events](const ScanEvent &e) { events << e; }));
        // Two files give two events, and the closing event makes three. The closing one names the
        // scanned folder and carries the total.
        QCOMPARE(events.size(), 3);
        QCOMPARE(events.last().status, ScanStatus::Complete);
        QCOMPARE(events.last().progress, 100);
        QCOMPARE(events.last().files_scanned, 2);
        QCOMPARE(events.last().file, f.home.path() + QStringLiteral("/scan-me"));
        int infected = 0;
        for (const ScanEvent &e : events)
            if (e.status == ScanStatus::Infected) {
                ++infected;
                QCOMPARE(e.file, tree + QStringLiteral("/bad.com"));
                QCOMPARE(*e.threat, QStringLiteral("Eicar-Test-Signature.UNOFFICIAL"));
            }
        QCOMPARE(infected, 1);

        // Several roots in one go: the missing one first, one count for the others (so
        // progress runs once to 99 over both), then a closing event for each, in order.
        const QString lone = write_eicar(f.home.path() + QStringLiteral("/lone.com"));
        const QString gone = f.home.path() + QStringLiteral("/gone");
        events.clear();
        QVERIFY(resident_scan(
            *engine, QStringList { f.home.path() + QStringLiteral("/scan-me"), gone, lone }, {}, [] { return false; },
            [&events](const ScanEvent &e) { events << e; }));
        // Six events: one error for the missing root, one for each of the three files, and one
        // closing event for each of the two roots that exist.
        QCOMPARE(events.size(), 6);
        const ScanEvent missing { gone, 100, std::nullopt, ScanStatus::Error, ScanError::PathMissing, QString(), 0, {},
            {}, 0 };
        QCOMPARE(events[0], missing);
        // Three files share the way to 99, so each adds 33. The value 100 does not appear until
        // the closing events.
        QCOMPARE(
            (QList<int> { events[1].progress, events[2].progress, events[3].progress }), (QList<int> { 33, 66, 99 }));
        QStringList threats;
        for (int i = 1; i < 4; ++i)
            if (events[i].threat)
                threats << events[i].file;
        // The order in which the files are scanned is not fixed, so the list is sorted. In the
        // expected list lone.com comes before scan-me because l sorts before s.
        threats.sort();
        QCOMPARE(threats, (QStringList { lone, tree + QStringLiteral("/bad.com") }));
        const QStringList closed { f.home.path() + QStringLiteral("/scan-me"), lone };
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(events[4 + i].file, closed[i]);
            QCOMPARE(events[4 + i].status, ScanStatus::Complete);
            // Each closing event carries the count over both roots, 3, and not the number of files
            // below its own root.
            QCOMPARE(events[4 + i].files_scanned, 3);
        }

        // New signatures reach it with a reload.
        const QString suspect = write_file(f.home.path() + QStringLiteral("/suspect.bin"), "not yet known\n");
        const QByteArray md5 = QCryptographicHash::hash("not yet known\n", QCryptographicHash::Md5).toHex();
        // An .hdb line holds the MD5 sum, the file size and the name. The size must match exactly:
        // "not yet known" has 13 characters, and the line break makes 14.
        write_file(f.scanner->database_dir + QStringLiteral("/extra.hdb"), md5 + ":14:Tolvane-Test-Extra\n");
        f.realtime->reload_signatures();
        // Asked repeatedly, because the reload finishes some time after the call. The line starts
        // empty on each attempt, so an earlier verdict cannot count for a later one.
        auto found = [&] {
            QString line;
            engine->scan_files({ QFile::encodeName(suspect) }, {},
                [&line](const QByteArray &, const QByteArray &verdict) { line = QString::fromUtf8(verdict); });
            return line.endsWith(QStringLiteral("Tolvane-Test-Extra.UNOFFICIAL FOUND"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(found(), 15000);

        // An engine lost in the middle of an on-demand scan: false and no closing event, so
        // the caller scans the path again with clamscan. It is started again meanwhile.
        const QString many = f.home.make_dir(QStringLiteral("many"));
        // Enough files to keep the scan busy, so that the engine is lost with work still
        // outstanding.
        for (int i = 0; i < 300; ++i)
            write_file(many + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
        const int pid = process_naming(conf);
        QVERIFY(pid > 0);
        QList<ScanStatus> statuses;
        QVERIFY(!resident_scan(
            *engine, many, {}, [] { return false; },
            [&](const ScanEvent &e) {
                // The list is empty only at the first event, so the signal is sent once, after the
                // scan has demonstrably begun. SIGKILL cannot be caught, so the engine gets no
                // chance to end in order.
                if (statuses.isEmpty())
                    ::kill(pid, SIGKILL);
                statuses << e.status;
            }));
        QVERIFY(!statuses.isEmpty());
        QVERIFY(!statuses.contains(ScanStatus::Complete));
        QVERIFY(!statuses.contains(ScanStatus::Error));
        // The loss has to be seen first. Otherwise the wait for a running engine could be met by
        // the old state, before the restart.
        QTRY_VERIFY(!engine->is_up());
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        QVERIFY(process_naming(conf) != pid);

        // Stopped with protection: no process left, the handed-out engine is down.
        f.realtime->stop();
        QCOMPARE(processes_naming(conf), 0);
        // Protection hands out no engine after the stop, but the handle taken earlier still
        // exists. It must report itself as down and refuse a scan instead of waiting for one.
        QVERIFY(f.realtime->resident_engine() == nullptr);
        QVERIFY(!engine->is_up());
        QVERIFY(!resident_scan(*engine, tree, {}, {}, [](const ScanEvent &) {}));
    }

    // Tests catch_up on a bare watcher. It must pass on what changed after a given time and leave
    // older files alone.
    void lost_events_are_caught_up_by_a_walk()
    {
        TestHome home;
        const QString root = home.make_dir(QStringLiteral("tree/sub"));
        write_file(root + QStringLiteral("/old.txt"), "before");
        WatchResult created;
        auto watcher = InotifyWatcher::create(&created);
        QVERIFY(watcher);
        // Paths are gathered as bytes, because one of the files below has a name that text cannot
        // hold.
        QList<QByteArray> seen;
        watcher->on_file = [&seen](const QByteArray &file) { seen << file; };
        QVERIFY(watcher->watch_tree(home.path() + QStringLiteral("/tree")).ok);
        QTest::qWait(20);
        // Milliseconds are turned into nanoseconds by the factor 1,000,000. The 20 ms pauses on
        // both sides keep this moment clear of the timestamps of old.txt before it and of the new
        // files after it.
        const qint64 since = QDateTime::currentMSecsSinceEpoch() * 1000000;
        QTest::qWait(20);
        // Changes whose events were lost (no event loop runs here): a new file, a file
        // moved in, a new folder with a file.
        const QString fresh = write_file(root + QStringLiteral("/fresh.txt"), "new");
        const QString moved = write_file(home.path() + QStringLiteral("/outside.txt"), "moved");
        QVERIFY(QFile::rename(moved, root + QStringLiteral("/moved.txt")));
        const QString deep = write_file(root + QStringLiteral("/made/deep.txt"), "deep");
        const QByteArray odd = write_raw(root + QStringLiteral("/made"), "odd\xff.txt", "odd");
        QVERIFY(!odd.isEmpty());
        watcher->catch_up(since);
        // The order of the walk is not part of the contract, so both lists are sorted before they
        // are compared.
        std::sort(seen.begin(), seen.end());
        QList<QByteArray> expected
            = { QFile::encodeName(deep), QFile::encodeName(fresh), QFile::encodeName(root + "/moved.txt"), odd };
        std::sort(expected.begin(), expected.end());
        // Comparing whole lists shows that each change was passed on once and that old.txt,
        // written before the given time, was left out.
        QCOMPARE(seen, expected);
        // The walk also has to add watches, or later changes in the folder it discovered would go
        // unnoticed.
        QVERIFY(watcher->watched_folders().contains(root + QStringLiteral("/made")));
        ::unlink(odd.constData());
    }

    // The rows cover $HOME being replaced, a trailing slash being dropped, and the two cases that
    // give an empty result, which stands for no usable download folder.
    void xdg_download_dir_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("localised") << QStringLiteral("# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n")
                                   << QStringLiteral("/home/u/Téléchargements");
        QTest::newRow("absolute") << QStringLiteral("XDG_DOWNLOAD_DIR=\"/data/dl/\"") << QStringLiteral("/data/dl");
        QTest::newRow("home itself means none") << QStringLiteral("XDG_DOWNLOAD_DIR=\"$HOME/\"") << QString();
        QTest::newRow("absent") << QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/Desktop\"") << QString();
    }
    void xdg_download_dir()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The namespace is spelled out because inside this class the plain name would find the
        // test slot and not the function under test.
        QCOMPARE(tolvane::xdg_download_dir(text, QStringLiteral("/home/u")), expected);
    }
};

// Provides a main() with a QCoreApplication, so the tests run without a display. The .moc file is
// included below it because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRealtimeProtection)
#include "test_realtime_protection.moc"
