// Real-time protection under pressure and change: bursts, lost watches, settings
// changed while running, restores, hung engines, foreign sockets, confinement.
#include "realtime/realtime_protection.h"
#include "realtime/realtime_rules.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "support/hostile_names.h"
#include "support/realtime_fixture.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// A zip archive holding one stored (uncompressed) member.
QByteArray stored_zip(const QByteArray &name, const QByteArray &data)
{
    // Appends a number with its lowest byte first, as the zip format requires. For 0x04034b50 and
    // 4 bytes the output is 50 4b 03 04, which begins with the letters PK.
    auto le = [](QByteArray &out, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += char((value >> (8 * i)) & 0xff);
    };
    // The checksum covers the uncompressed data. It is written into both headers, and the two
    // copies must agree.
    const quint32 crc = quint32(::crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    // The local header has 30 fixed bytes, followed by the name and the data. The size appears
    // twice, as compressed and uncompressed, and is equal because the member is stored.
    QByteArray local;
    le(local, 0x04034b50, 4);
    le(local, 10, 2);  // version needed
    le(local, 0, 2);  // flags
    le(local, 0, 2);  // stored
    le(local, 0, 4);  // time, date
    le(local, crc, 4);
    le(local, quint32(data.size()), 4);
    le(local, quint32(data.size()), 4);
    le(local, quint32(name.size()), 2);
    le(local, 0, 2);
    local += name + data;
    // The central directory repeats the member's details in 46 fixed bytes plus the name. Readers
    // start from here, so a wrong field would hide the member even if the local header were right.
    QByteArray central;
    le(central, 0x02014b50, 4);
    le(central, 20, 2);
    le(central, 10, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, quint32(data.size()), 4);
    le(central, quint32(data.size()), 4);
    le(central, quint32(name.size()), 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 4);
    // The offset is 0 because the local header is the first thing in the archive.
    le(central, 0, 4);  // offset of the local header
    central += name;
    // The closing record of 22 bytes gives one entry, the size of the central directory and where
    // it starts. The start equals local.size(), since the directory follows the local part
    // directly; for a 10-byte name and n bytes of data that is 40 + n.
    QByteArray end;
    le(end, 0x06054b50, 4);
    le(end, 0, 4);
    le(end, 1, 2);
    le(end, 1, 2);
    le(end, quint32(central.size()), 4);
    le(end, quint32(local.size()), 4);
    le(end, 0, 2);
    return local + central + end;
}

// Reads a directive back from the configuration written for clamd, so a test can check what the
// engine was really told. An unreadable file and an absent directive both give an empty string.
QString config_value(const QString &conf_file, const QString &directive)
{
    QFile file(conf_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The space belongs to the match, so asking for LogFile does not pick up a longer directive
    // that begins the same way. The first matching line wins, and everything after that space is
    // the value.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(directive + QLatin1Char(' ')))
            return line.mid(directive.size() + 1);
    return {};
}

}  // namespace

// Covers what happens when conditions turn against protection or change while it runs. Tests that
// need the resident engine skip themselves without clamd, while the others work with clamscan
// alone. Most use the shared fixture; those that need a special folder layout or a replaced engine
// assemble the parts by hand.
class TestRealtimeResilience : public QObject {
    Q_OBJECT

private slots:
    // Skips the whole class at once, since even the tests with the resident engine fall back on
    // clamscan at times.
    void initTestCase()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
    }

    // Linux by default queues 16,384 inotify events for one instance, fewer than the files written
    // here, so events may be lost. The totals must come out right all the same.
    void burst_is_scanned_whole_with_the_threat_last()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(Fixture::with_resident());
        QVERIFY(f.realtime->start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        // An archive unpacked: 30,000 files in new folders, as fast as they can be written.
        constexpr int kFiles = 30000;
        for (int i = 0; i < kFiles; ++i) {
            // Integer division puts 1000 files in a folder: number 2500 goes to part2, and the
            // last one, 29999, to part29. The folder is made when its first file comes up.
            const QString folder = f.downloads + QStringLiteral("/unpacked/part%1").arg(i / 1000);
            if (i % 1000 == 0)
                QVERIFY(QDir().mkpath(folder));
            QFile file(folder + QStringLiteral("/f%1.txt").arg(i));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::number(i));
        }
        // Written last, so it is found only if protection still works after everything before it.
        const QString eicar = write_eicar(f.downloads + QStringLiteral("/unpacked/last.com"));
        // A minute each: on failure QTRY waits as long again, and the values must be
        // printed before the test's own time limit.
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 60000);
        QCOMPARE(f.reported().first().file_path.display(), eicar);
        QCOMPARE(f.reported().first().action, ThreatAction::Quarantined);
        QTRY_COMPARE_WITH_TIMEOUT(f.scanned(), kFiles + 1, 60000);
        // Nothing is scanned twice.
        QTest::qWait(1000);
        // Checked again after a second of quiet. A walk that passed on files already seen through
        // events would push the count above 30,001.
        QCOMPARE(f.scanned(), kFiles + 1);
    }

    void hard_links_and_recreated_downloads_are_seen()
    {
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        // A hard link brings only a creation event, no close.
        const QString outside = write_eicar(f.home.path() + QStringLiteral("/outside/original.com"));
        const QString link = f.downloads + QStringLiteral("/linked.com");
        // A hard link needs both names on one file system, which holds inside the test home. No
        // data is written through the new name, so nothing is opened or closed in Downloads.
        QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // The event must name the path inside Downloads, although the same file also exists
        // outside under its first name.
        QCOMPARE(f.reported().first().file_path.display(), link);

        // Downloads deleted: protection says so; made again: watched again, and what
        // landed meanwhile is scanned.
        QVERIFY(QDir(f.downloads).removeRecursively());
        // A watch dies with its folder, so the loss has to be shown in the health state until the
        // folder is watched again.
        QTRY_VERIFY_WITH_TIMEOUT(f.realtime->health().degraded(), 5000);
        QVERIFY(f.realtime->health().unwatched_example.display().contains(f.downloads));
        QVERIFY(QDir().mkpath(f.downloads));
        // May be written before the new folder has its watch. In that case no event exists for it,
        // and it has to be found by a look into the folder.
        const QString early = write_eicar(f.downloads + QStringLiteral("/while_unwatched.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 15000);
        QCOMPARE(f.reported().last().file_path.display(), early);
        QTRY_VERIFY_WITH_TIMEOUT(!f.realtime->health().degraded(), 5000);
        // The earlier file could have been found by that look alone, so one more file checks that
        // the renewed watch delivers events.
        write_eicar(f.downloads + QStringLiteral("/after.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 3, 15000);
    }

    void lowered_watch_limit()
    {
        // The limit is per user namespace: this test runs itself again in a new one,
        // where it may lower the limit without touching the machine's.
        if (in_watch_limit_namespace()) {
            lowered_watch_limit_in_namespace();
            return;
        }
        // The child process is told to run this slot by name, so the string must stay equal to the
        // name of the slot. In the child the branch above is taken, which ends the recursion.
        const NamespaceRun run = run_in_watch_limit_namespace(QStringLiteral("lowered_watch_limit"));
        // A machine that does not permit such a namespace gives a reason to skip. That is looked
        // at first, so it is not taken for a failure of the test itself.
        if (!run.skip.isEmpty())
            QSKIP(qPrintable(run.skip));
        QVERIFY2(run.failure.isEmpty(), run.failure.constData());
    }

    void settings_changed_while_running_apply_at_once()
    {
        Fixture f;
        const QString private_dir = f.home.make_dir(QStringLiteral("Downloads/private"));
        QVERIFY(f.realtime->start().ok);
        // Added after the start, when the folder is already being watched, so the exclusion has to
        // work without a restart.
        QVERIFY(f.config->add_exclusion(private_dir));
        const QString kept = write_eicar(private_dir + QStringLiteral("/kept.com"));
        // One scanned file, the marker, means that kept.com was passed over and not merely left
        // unreported.
        f.write_marker_and_wait(f.downloads, 1);
        QVERIFY(f.reported().isEmpty());
        QVERIFY(QFile::exists(kept));

        // Excluded from the start, then no longer: its folders get their watches.
        QVERIFY(f.config->remove_exclusion(private_dir));
        // Waits for the watch to be back, because a file written before that would test a
        // different path through the code.
        QTRY_VERIFY_WITH_TIMEOUT(f.realtime->watched_folders().contains(private_dir), 5000);
        const QString now = write_eicar(private_dir + QStringLiteral("/now.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // The report must be for the new file. kept.com, which was written while the folder was
        // excluded, is not what brings the count to 1.
        QCOMPARE(f.reported().first().file_path.display(), now);

        // Extensions and size limit as they are at the moment of the scan.
        const int before = f.reported().size();
        // Replaces the whole list of extensions, so from here on .bin is the one that is excluded.
        QVERIFY(f.config->set("excluded_extensions", json::array({ ".bin" })));
        write_eicar(f.downloads + QStringLiteral("/skipped.bin"));
        // The marker below must still be scanned and counted with this value, so 0 must not shut
        // every file out.
        QVERIFY(f.config->set("max_file_size_mb", 0));
        // The count is relative to the present one and leaves room for the marker alone.
        // skipped.bin would make it one more.
        f.write_marker_and_wait(f.downloads, f.scanned() + 1);
        QCOMPARE(f.reported().size(), before);
    }

    // The same archive is written three times under new names, with the setting on, off and on
    // again. Only the setting differs, so it alone can explain the change in the reports.
    void archive_setting_reaches_the_running_engine()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(Fixture::with_resident());
        const QString conf = f.config->config_dir + QStringLiteral("/clamd.conf");
        QVERIFY(f.realtime->start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        const QByteArray zip = stored_zip("inside.com", eicar_bytes());
        write_file(f.downloads + QStringLiteral("/one.zip"), zip);
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);

        QVERIFY(f.config->set("scan_archives", false));
        // The rewritten configuration file is the first visible sign that the change got through,
        // so the second archive is not written before it.
        QTRY_COMPARE_WITH_TIMEOUT(config_value(conf, QStringLiteral("ScanArchive")), QStringLiteral("no"), 5000);
        const QString two = write_file(f.downloads + QStringLiteral("/two.zip"), zip);
        // Two files are awaited, two.zip and the marker. The archive is still scanned as a file
        // and counted; it is only no longer opened.
        f.write_marker_and_wait(f.downloads, f.scanned() + 2);
        QCOMPARE(f.reported().size(), 1);
        QVERIFY(QFile::exists(two));
        QVERIFY(f.engine_up());

        QVERIFY(f.config->set("scan_archives", true));
        write_file(f.downloads + QStringLiteral("/three.zip"), zip);
        // The wait is longer than for the first archive, because the engine may still be taking up
        // the new setting.
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 30000);
        // One process after two changes of the setting: an engine replaced on the way must be
        // gone, not running beside the new one.
        QCOMPARE(processes_naming(conf), 1);
    }

    void a_file_is_scanned_once_it_has_content()
    {
        Fixture f;
        // The pauses below are computed from the delay the fixture really uses, so they stay long
        // enough if that delay is changed.
        const int delay_ms = Fixture::no_resident().batch_delay_ms;
        QVERIFY(f.realtime->start().ok);
        // Created and closed empty (as a walk may find a file before its first write),
        // then written: one scan, of the written file.
        const QString file = write_file(f.downloads + QStringLiteral("/later.txt"), QByteArray());
        // Two batch delays and a margin; a delay of 100 ms would give 400 ms. Anything queued for
        // the empty file would have been scanned by then.
        QTest::qWait(2 * delay_ms + 200);
        QCOMPARE(f.scanned(), 0);
        write_file(file, "now with content\n");
        // The expected 2 is the file with its content and the marker. Had the empty version been
        // scanned as well, the total would end at 3.
        f.write_marker_and_wait(f.downloads, 2);
        // One more batch could still be under way when the count reaches 2. After this pause it
        // would have shown up in the check that follows.
        QTest::qWait(delay_ms + 200);
        QCOMPARE(f.scanned(), 2);
    }

    void restored_file_is_trusted_until_it_changes_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("plain name") << QByteArray("mine.com");
        // Text would turn the byte into U+FFFD: trusted must be the file itself.
        QTest::newRow("name not UTF-8") << QByteArray("mine\xff.com");
    }

    // Follows a file through quarantine, restore and rewriting. Trust must hold for the restored
    // state and end as soon as the file is written again.
    void restored_file_is_trusted_until_it_changes()
    {
        QFETCH(QByteArray, name);
        Fixture f;
        QVERIFY(f.realtime->start().ok);
        // Built from bytes, so the second row keeps its 0xff. The same value is compared later
        // with the path that the restore reports.
        const QByteArray eicar = QFile::encodeName(f.downloads) + '/' + name;
        // Writes through the system calls because the path may not be expressible as text. O_TRUNC
        // replaces the content in place, so the second call changes the same path.
        auto write_threat = [&eicar] {
            const int fd = ::open(eicar.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            const QByteArray data = eicar_bytes();
            QCOMPARE(::write(fd, data.constData(), size_t(data.size())), ssize_t(data.size()));
            QCOMPARE(::close(fd), 0);
        };
        write_threat();
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // The entry is looked up in the store instead of being derived from the name, which for
        // the second row is not valid text.
        const QStringList entries
            = QDir(f.config->quarantine_dir).entryList({ QStringLiteral("*.quarantine") }, QDir::Files);
        QCOMPARE(entries.size(), 1);
        const RestoreOutcome restored = f.scanner->restore_quarantined(entries.first());
        QVERIFY2(restored.ok, qPrintable(restored.error));
        QCOMPARE(restored.destination.bytes(), eicar);
        // Given the destination that the restore returned and not a path rebuilt from text, so
        // trust goes to exactly the file that came back.
        f.realtime->trust_restored_file(restored.destination);
        // The count of 2 is made up of the first detection and the marker. The restored file adds
        // nothing, because a trusted file is not scanned.
        f.write_marker_and_wait(f.downloads, 2);
        QCOMPARE(f.reported().size(), 1);
        QVERIFY(bytes_exist(eicar));

        // Written again (a new modification time): scanned and quarantined again.
        QTest::qWait(20);
        // The content is the same threat as before, so only the newer modification time can end
        // the trust. The short pause before this write keeps the two times apart.
        write_threat();
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 15000);
        // If the file is still there, the message shows the action taken and the reason of a
        // failed move, with -1 meaning that no reason was given.
        QVERIFY2(!bytes_exist(eicar),
            qPrintable(QStringLiteral("action %1: %2")
                           .arg(int(f.reported().last().action))
                           .arg(f.reported().last().move_failure ? int(*f.reported().last().move_failure) : -1)));
    }

    // The third column serves twice: as the number of blocked threats, and as the sign whether the
    // file is gone, since only a successful move counts.
    void the_report_follows_the_action_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<ThreatAction>("action");
        QTest::addColumn<int>("blocked");
        QTest::newRow("quarantined") << QString() << ThreatAction::Quarantined << 1;
        QTest::newRow("quarantine off") << QStringLiteral("off") << ThreatAction::Reported << 0;
        QTest::newRow("move failed") << QStringLiteral("broken store") << ThreatAction::QuarantineFailed << 0;
    }
    void the_report_follows_the_action()
    {
        QFETCH(QString, setup);
        QFETCH(ThreatAction, action);
        QFETCH(int, blocked);
        Fixture f;
        if (setup == QStringLiteral("off"))
            QVERIFY(f.config->set("quarantine_threats", false));
        // The folder is replaced by a plain file before the start. Detection works as usual, and
        // the failure comes only when the threat is to be moved.
        if (setup == QStringLiteral("broken store")) {
            // A file where the quarantine folder should be: nothing can be moved there.
            QVERIFY(QDir(f.config->quarantine_dir).removeRecursively());
            write_file(f.config->quarantine_dir, "not a folder");
        }
        QVERIFY(f.realtime->start().ok);
        const QString eicar = write_eicar(f.downloads + QStringLiteral("/x.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        const ThreatEvent event = f.reported().first();
        QCOMPARE(event.action, action);
        QCOMPARE(event.file_path.display(), eicar);
        // With blocked at 0 the file must still exist, both when quarantine is off and when the
        // move failed. With 1 it must be gone.
        QCOMPARE(QFile::exists(eicar), blocked == 0);
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, blocked);
        // A reason accompanies a failed move and nothing else, so a receiver can tell a deliberate
        // report from a threat that could not be moved.
        if (action == ThreatAction::QuarantineFailed)
            QCOMPARE(event.move_failure, std::optional(MoveFailure::StoreNotWritable));
        else
            QVERIFY(!event.move_failure);
    }

    void symbolic_link_downloads_is_watched_at_its_target()
    {
        TestHome home;
        const QString target = home.make_dir(QStringLiteral("second-disk/dl"));
        // QFile::link takes the target first and the name of the link second.
        QVERIFY(QFile::link(target, home.path() + QStringLiteral("/Downloads")));
        Config config(Platform::current());
        ClamAVScanner scanner(config);
        make_test_database(scanner.database_dir);
        // Both are declared before the component and so outlive it, since the callback writes to
        // them. The mutex allows for a callback on another thread.
        QList<ThreatEvent> threats;
        QMutex lock;
        RealtimeOptions options = Fixture::no_resident();
        // Keeps drives that happen to be mounted on the machine out of the list of protected
        // folders, which is compared as a whole below.
        options.removable_roots = { home.path() + QStringLiteral("/no-media") };
        RealtimeProtection realtime(
            scanner, config,
            [&](const ThreatEvent &e) {
                QMutexLocker guard(&lock);
                threats << e;
            },
            options);
        const RealtimeStartResult started = realtime.start();
        QVERIFY2(started.ok, qPrintable(started.log_text()));
        // Watches and protected folders are listed under the resolved target, not under the name
        // Downloads.
        QVERIFY(realtime.watched_folders().contains(target));
        QCOMPARE(realtime.protected_folders(), QStringList { target });
        write_eicar(home.path() + QStringLiteral("/Downloads/through-link.com"));
        // The expression is evaluated again on each poll, and the lambda takes the lock only for
        // that moment, so the callback can add events in between.
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                QMutexLocker guard(&lock);
                return threats.size();
            }(),
            1, 15000);
        // Written through the link but reported under the target, in keeping with the folder that
        // is really watched.
        QCOMPARE(threats.first().file_path.display(), target + QStringLiteral("/through-link.com"));
        realtime.stop();
    }

    void hung_engine_is_killed_and_restarted()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(Fixture::with_resident());
        const QString conf = f.config->config_dir + QStringLiteral("/clamd.conf");
        QVERIFY(f.realtime->start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        const int pid = process_naming(conf);
        QVERIFY(pid > 0);
        // A stopped process still exists, and the kernel can still accept connections on its
        // socket. Nothing looks broken from outside, so only a missing answer within the deadline
        // gives it away.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QElapsedTimer timer;
        timer.start();
        const QString eicar = write_eicar(f.downloads + QStringLiteral("/while_hung.com"));
        // Past the deadline for a small file the batch goes to clamscan.
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 30000);
        QCOMPARE(f.reported().first().file_path.display(), eicar);
        // Stricter than the wait above: the threat must be found by the fallback within 15
        // seconds, while the 30 seconds merely leave room to print the real value.
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        // The stopped process is gone, a new one answers.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0 || process_naming(conf) != pid, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 30000);
        QCOMPARE(processes_naming(conf), 1);
        // A different number proves a fresh start; merely waking the stopped process would keep
        // the old one.
        QVERIFY(process_naming(conf) != pid);
        // Protection has to carry on after the change of engine, not just survive it.
        write_eicar(f.downloads + QStringLiteral("/after.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 15000);
    }

    void engine_socket_lives_in_a_private_folder()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(Fixture::with_resident());
        const QString conf = f.config->config_dir + QStringLiteral("/clamd.conf");
        QVERIFY(f.realtime->start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        // Taken from the configuration file, so the folder checked is the one clamd was told to
        // use.
        const QString socket = config_value(conf, QStringLiteral("LocalSocket"));
        const QString dir = QFileInfo(socket).absolutePath();
        QVERIFY(is_private_dir(dir));
        // Temporary files share the folder of the socket, so one private folder covers both and
        // one removal clears both.
        QCOMPARE(config_value(conf, QStringLiteral("TemporaryDirectory")), dir);
        // clamd writes no file of its own outside that folder: its log comes through
        // its output into the program's logs folder.
        QVERIFY(config_value(conf, QStringLiteral("LogFile")).isEmpty());
        write_eicar(f.downloads + QStringLiteral("/logged.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        // Opens the log again on each attempt, because the line arrives there some time after the
        // report.
        auto logged = [&f] {
            QFile log(f.config->logs_dir + QStringLiteral("/clamd.log"));
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("logged.com: Eicar-Test-Signature");
        };
        QTRY_VERIFY(logged());

        // Where the distribution confines clamd, every path it must write is allowed.
        QFile profile(QStringLiteral("/etc/apparmor.d/usr.sbin.clamd"));
        // The profile exists only on systems that ship it. Elsewhere this part is passed over and
        // the rest of the test still counts.
        if (profile.open(QIODevice::ReadOnly)) {
            const QString rules = QString::fromUtf8(profile.readAll());
            QVERIFY2(apparmor_allows_write(rules, socket, f.home.path()), qPrintable(socket));
            // A made-up file name stands for the temporary files, since the rule has to allow
            // names that are not known in advance.
            QVERIFY(apparmor_allows_write(rules, dir + QStringLiteral("/clamav-0123.tmp"), f.home.path()));
        }
        f.realtime->stop();
        // The folder belongs to the running engine and must go with it, or each start would leave
        // one behind.
        QVERIFY(!QFileInfo::exists(dir));
    }

    void apparmor_write_rules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("below /tmp") << QStringLiteral("/tmp/tolvane-a1b2c3/clamd.sock") << true;
        QTest::newRow("/tmp itself") << QStringLiteral("/tmp/") << true;
        QTest::newRow("home is read only") << QStringLiteral("/home/u/.config/Tolvane_Antivirus/clamd.sock") << false;
        QTest::newRow("alternation") << QStringLiteral("/var/run/clamav/clamd.ctl") << true;
        QTest::newRow("alternation, empty branch") << QStringLiteral("/run/clamav/clamd.ctl") << true;
        QTest::newRow("single star stops at /") << QStringLiteral("/var/log/clamav/sub/x.log") << false;
        QTest::newRow("runtime folder") << QStringLiteral("/run/user/1000/tolvane-x/clamd.sock") << false;
        QTest::newRow("denied") << QStringLiteral("/tmp/secret/x") << false;
        QTest::newRow("variable, read rule only") << QStringLiteral("/proc/filesystems") << false;
    }
    void apparmor_write_rules()
    {
        QFETCH(QString, path);
        QFETCH(bool, allowed);
        // The braces /{,var/}run stand for /run and /var/run, which is why two rows meet the same
        // rule. @{HOME} and @{PROC} appear with r alone, so a match on them must not count as
        // permission to write.
        const QString profile
            = QStringLiteral("#include <tunables/global>\n/usr/sbin/clamd {\n  #include <abstractions/base>\n"
                             "  capability setuid,\n  @{PROC}/filesystems r,\n  /tmp/ rw,\n  /tmp/** krw,\n"
                             "  deny /tmp/secret/** w,\n  /var/lib/clamav/ r,\n  /var/lib/clamav/** krw,\n"
                             "  /var/log/clamav/* krw,\n  /{,var/}run/clamav/clamd.ctl w,\n  @{HOME}/** r,\n}\n");
        QCOMPARE(apparmor_allows_write(profile, path, QStringLiteral("/home/u")), allowed);
    }

    // Goes from the check of the folder to its users: first is_private_dir itself, then the client
    // that connects, then the process that would be launched.
    void socket_folder_of_another_owner_is_refused()
    {
        TestHome home;
        // Mode and owner: only a folder of our own that nobody else can enter counts.
        const QString own = home.make_dir(QStringLiteral("own"));
        QVERIFY(QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(is_private_dir(own));
        const QString open = home.make_dir(QStringLiteral("open"));
        // One extra bit, the right of others to enter, is enough to refuse the folder, although
        // they could neither list nor write it.
        QVERIFY(QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
        QVERIFY(!is_private_dir(open));
        QVERIFY(QFile::link(own, home.path() + QStringLiteral("/link")));
        // The link leads to a folder that passes, yet it is refused: the path itself must be a
        // real folder.
        QVERIFY(!is_private_dir(home.path() + QStringLiteral("/link")));
        const QString made = make_private_dir(home.path());
        QVERIFY(!made.isEmpty());
        QVERIFY(is_private_dir(made));

        // Someone else's folder with a socket that says OK to everything.
        const QString foreign = home.make_dir(QStringLiteral("foreign"));
        QVERIFY(QFile::setPermissions(foreign, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Only root can give a folder to another owner. Without root the folder is opened to
        // others instead, which must lead to the same refusal.
        if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        else
            QVERIFY(QFile::setPermissions(foreign,
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::WriteOther
                    | QFile::ExeOther));
        QVERIFY(!is_private_dir(foreign));
        QLocalServer server;
        const QString socket = foreign + QStringLiteral("/clamd.sock");
        QVERIFY(server.listen(socket));
        // Counts contacts with the server. The point is that the refusal comes before a
        // connection, so no file name is handed over.
        int connections = 0;
        connect(&server, &QLocalServer::newConnection, &server, [&] {
            ++connections;
            QLocalSocket *client = server.nextPendingConnection();
            connect(client, &QLocalSocket::readyRead, client, [client] {
                client->readAll();
                client->write(QByteArrayLiteral("1: x: OK") + '\0');
            });
        });
        ResidentEngine engine(socket);
        // Marked as up so that the scan gets as far as looking at the folder; an engine that is
        // down could be turned away for that reason alone.
        engine.set_up(true);
        const QString file = write_file(home.path() + QStringLiteral("/f.txt"), "x");
        QList<QByteArray> lines;
        const auto result = engine.scan_files(
            { QFile::encodeName(file) }, {}, [&](const QByteArray &, const QByteArray &line) { lines << line; });
        QVERIFY(!result.ok);
        QVERIFY2(result.error.contains(QStringLiteral("not private")), qPrintable(result.error));
        QVERIFY(!engine.ping(500));
        // The server reports connections through the event loop. Without this line the counter
        // would be 0 even if a connection had been made.
        QCoreApplication::processEvents();
        QCOMPARE(connections, 0);
        QVERIFY(lines.isEmpty());

        // The process side refuses to start an engine there at all.
        ClamdSettings settings;
        settings.socket_path = socket;
        // The program given here would start and end without harm, so a failing launch has to come
        // from the check of the folder, and the error text confirms it.
        ResidentEngineProcess process(QStringLiteral("/bin/true"), home.path() + QStringLiteral("/c.conf"), settings);
        QString error;
        QVERIFY(!process.launch(&error));
        QVERIFY2(error.contains(QStringLiteral("not private")), qPrintable(error));
    }

    void on_demand_scan_waits_for_a_loading_engine()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(Fixture::with_resident());
        QVERIFY(f.realtime->start().ok);
        // Handed out while it loads; the scan waits for it instead of failing over.
        const auto engine = f.realtime->resident_engine();
        QVERIFY(engine);
        const QString tree = f.home.make_dir(QStringLiteral("scan-me"));
        write_eicar(tree + QStringLiteral("/bad.com"));
        QList<ScanEvent> events;
        QVERIFY(resident_scan(
            *engine, tree, {}, [] { return false; }, [&](const ScanEvent &e) { events << e; }));
        // The scan is the only thing that waited here, so an engine that is up now shows that it
        // did wait.
        QVERIFY(engine->is_up());
        QCOMPARE(events.last().status, ScanStatus::Complete);

        // A start that fails ends the wait at once: the caller uses clamscan.
        ResidentEngine failing(f.home.path() + QStringLiteral("/nowhere/clamd.sock"));
        failing.set_state(ResidentEngine::State::Starting);
        // resident_scan blocks this thread while it waits, so another thread has to change the
        // state. The 200 ms let the wait begin first.
        std::thread ender([&failing] {
            QThread::msleep(200);
            failing.set_state(ResidentEngine::State::Down);
        });
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!resident_scan(failing, tree, {}, {}, [](const ScanEvent &) {}));
        // Far above the 200 ms and still short, so the limit is met only if the change of state
        // ends the wait.
        QVERIFY(timer.elapsed() < 2000);
        // Joined before both objects go out of scope: the thread uses the engine by reference, and
        // destroying a std::thread that is still joinable ends the program.
        ender.join();
    }

    void drive_mounted_while_running_is_not_scanned_whole()
    {
        Fixture f;
        // A drive with a threat and deep folders, mounted (bind) while protection runs.
        const QString stick = f.home.make_dir(QStringLiteral("stick/a/b/c/d"));
        write_eicar(f.home.path() + QStringLiteral("/stick/old.com"));
        const QString mount_point = f.home.make_dir(QStringLiteral("media/USB"));
        QVERIFY(f.realtime->start().ok);
        // A bind mount shows the prepared folder at the mount point, as if a drive had been
        // plugged in. It needs privileges that ordinary test runs lack, hence the skip.
        if (::mount(QFile::encodeName(f.home.path() + QStringLiteral("/stick")).constData(),
                QFile::encodeName(mount_point).constData(), nullptr, MS_BIND, nullptr)
            != 0)
            QSKIP("this process may not mount");
        // Runs on each way out, failed checks included, and before the fixture is destroyed, so
        // that clean-up does not reach through the mount. MNT_DETACH lets it succeed even while
        // the mount is in use.
        auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(mount_point).constData(), MNT_DETACH); });
        // Two levels down is watched, and the third, a/b/c, is not, as the next check shows. The
        // shallower folder is awaited first, so the absence of the deeper one means something.
        QTRY_VERIFY_WITH_TIMEOUT(f.realtime->watched_folders().contains(mount_point + QStringLiteral("/a/b")), 10000);
        // Watched to a small depth only.
        QVERIFY(!f.realtime->watched_folders().contains(mount_point + QStringLiteral("/a/b/c")));
        // One scanned file, the marker, proves that old.com was left alone: a drive's existing
        // content is not scanned just because it was mounted.
        f.write_marker_and_wait(mount_point, 1);
        QVERIFY(f.reported().isEmpty());
        // New files on it are scanned.
        write_eicar(mount_point + QStringLiteral("/a/new.com"));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 1, 15000);
        Q_UNUSED(stick);
    }

    void engine_failing_is_degraded_and_recovers()
    {
        // An engine that answers every run with an error (a broken database, say).
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        Config config(Platform::current());
        Platform platform = Platform::current();
        platform.base_dir = home.make_dir(QStringLiteral("app"));
        // With an empty PATH the script below is the engine that is found, and the test can swap
        // its behaviour while protection runs.
        platform.environment.insert(QStringLiteral("PATH"), QString());
        const QString engine = platform.base_dir + QStringLiteral("/clamav_portable/clamscan");
        // Rewrites the script in place. The broken form prints an error and exits with 2, which is
        // clamscan's code for an error; the working form hands its arguments unchanged to the real
        // clamscan.
        const auto set_engine = [&](bool broken) {
            write_script(engine,
                broken ? QByteArray("echo 'LibClamAV Error: cli_loaddbdir(): broken database' >&2\nexit 2\n")
                       : "exec '" + real_clamscan().toUtf8() + "' \"$@\"\n");
        };
        // The script must exist before the scanner and the start, or the start would fail for want
        // of an engine instead of running with a broken one.
        set_engine(true);
        ClamAVScanner scanner(config, platform);
        make_test_database(scanner.database_dir);
        RealtimeOptions options = Fixture::no_resident();
        options.removable_roots = { home.path() + QStringLiteral("/no-media") };
        RealtimeProtection realtime(
            scanner, config, [](const ThreatEvent &) {}, options);

        // Broken from the start: found out at once, not at the third download.
        QVERIFY(realtime.start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(realtime.health().engine_failing, 10000);
        // Separates the two causes of a degraded state: the folders are watched, and the engine
        // alone is at fault.
        QCOMPARE(realtime.health().unwatched_folders, 0);

        // Mended (new signatures): looked at again at once, and protection is whole.
        set_engine(false);
        // The reload is what prompts the new look at the engine. No file is written here, so
        // recovery must not depend on the next download.
        realtime.reload_signatures();
        QTRY_VERIFY_WITH_TIMEOUT(!realtime.health().degraded(), 20000);

        // Broken while running: a batch or two may fail for a moment; the third says so.
        set_engine(true);
        // The pause of 800 ms keeps the two files in separate batches, so this makes two failures
        // in a row, one short of the limit.
        for (int i = 0; i < 2; ++i) {
            write_file(downloads + QStringLiteral("/f%1.txt").arg(i), "x");
            QTest::qWait(800);
        }
        QVERIFY(!realtime.health().degraded());
        write_file(downloads + QStringLiteral("/f2.txt"), "x");
        QTRY_VERIFY_WITH_TIMEOUT(realtime.health().degraded(), 5000);
        QVERIFY(realtime.health().engine_failing);
        // The count of files stays at 0, because a file whose scan failed was not checked and must
        // not be presented as if it had been.
        QCOMPARE(realtime.get_stats().files_monitored_today, 0);
        realtime.stop();
        // The failure belongs to the run that ended. After a stop the health state starts clean.
        QVERIFY(!realtime.health().degraded());
    }

private:
    // Runs in the child process only, where lowering the limit affects nobody else. It brings
    // protection to the limit and then lifts it again.
    void lowered_watch_limit_in_namespace()
    {
        Fixture f;
        for (int i = 0; i < 5; ++i)
            f.home.make_dir(QStringLiteral("Downloads/old%1").arg(i));
        // Downloads and its five subfolders need at least six watches, so the start fits within
        // 10. At most four then remain for the 20 folders to come.
        if (!set_watch_limit(10))
            QSKIP("the watch limit cannot be set in this user namespace");
        QVERIFY(f.realtime->start().ok);
        QVERIFY(!f.realtime->health().degraded());
        // 20 new folders with a threat each: only some get a watch.
        for (int i = 0; i < 20; ++i) {
            const QString folder = f.downloads + QStringLiteral("/new%1").arg(i);
            QVERIFY(QDir().mkpath(folder));
            // Gives the new folder time to be noticed before its file is written, so the folders
            // arrive one after another and not as a single burst.
            QTest::qWait(20);
            write_eicar(folder + QStringLiteral("/t.com"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.realtime->health().degraded(), 10000);
        // The example must be one of the new folders, since those present at the start had their
        // watches before the limit was reached.
        QVERIFY(f.realtime->health().unwatched_example.display().contains(f.downloads + QStringLiteral("/new")));
        // Nothing is written after this, so the remaining threats can be found only if the refused
        // watches are tried again and the folders looked into.
        QVERIFY(set_watch_limit(1000));
        // Watched once the limit allows: every threat is found, the state is whole again.
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 20, 30000);
        // The health state must follow on its own once the last folder has its watch.
        QTRY_VERIFY_WITH_TIMEOUT(!f.realtime->health().degraded(), 10000);
    }
};

// Defines a main() of its own, so this file is built as a separate test program and not linked
// together with another one that does the same.
QTEST_GUILESS_MAIN(TestRealtimeResilience)
#include "test_realtime_resilience.moc"
