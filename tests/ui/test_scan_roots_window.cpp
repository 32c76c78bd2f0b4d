// A scan of several folders through the window and its worker: one engine start for
// all of them, through clamscan and through the resident engine, also while it loads.
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/scan_thread.h"
#include "support/hostile_names.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Two minutes bounds both the blocking wait() and the window's polling. Both return as soon as the
// scan is over, so only a scan that hangs uses up the time.
constexpr int kScanTimeoutMs = 120000;

// Returns the folder, not the script, because PATH takes folders.
QString counting_bin(TestHome &home, const QString &log)
{
    const QString bin = home.make_dir(QStringLiteral("bin"));
    write_counting_clamscan(bin + QStringLiteral("/clamscan"), log);
    return bin;
}

// A home whose clamscan, first on PATH, writes a line to `log` at each start and then
// runs the real one.
struct CountingHome {
    // The order of these members matters: they are initialised from top to bottom, `log` needs
    // `home`, and `path` needs both. They are destroyed from bottom to top, so `path` goes before
    // the home that holds its folder.
    TestHome home;
    const QString log = home.path() + QStringLiteral("/starts.log");
    PathOverride path { counting_bin(home, log), PathOverride::InFront };
};

// Given a list of folders, findExecutable looks only there and not on PATH, so a clamd in
// /usr/sbin is found for ordinary users too. An empty result makes the tests skip.
QString installed_clamd()
{
    return QStandardPaths::findExecutable(
        QStringLiteral("clamd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin") });
}

}  // namespace

// QtTest runs each private slot except init() as a test of its own. Each one builds its own home
// and Config, so no history, database or start log carries over to the next.
class TestScanRootsWindow : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }

    // Three folders go in as one quick scan: the start log, the result page and the stored history
    // must each show one scan, not three.
    void quick_scan_of_three_folders_starts_the_engine_once()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        CountingHome counting;
        TestHome &home = counting.home;
        const QString &log = counting.log;
        // The window makes its scanner itself, so there is no database_dir to ask for here. The
        // database is put in place under the data folder before the window exists.
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QStringList folders { home.make_dir(QStringLiteral("Downloads")),
            home.make_dir(QStringLiteral("Desktop")), home.make_dir(QStringLiteral("tmp")) };
        write_eicar(folders[0] + QStringLiteral("/a.com"));
        write_file(folders[1] + QStringLiteral("/b.txt"), "plain");
        // One folder deeper than the others, so the scan has to go into subfolders to find it.
        write_eicar(folders[2] + QStringLiteral("/c/d.com"));
        write_file(folders[2] + QStringLiteral("/e.txt"), "plain");
        Config config;
        MainWindowOptions options;
        // The lambda keeps a reference to `folders`, which is declared before the window and so
        // outlives it.
        options.quick_scan_candidates = [&] { return folders; };
        MainWindow w(config, options);

        w.start_quick_scan();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);

        const QList<QStringList> starts = counted_starts(log);
        QCOMPARE(starts.size(), 1);
        // The last four arguments are the end-of-options mark and the three folders in the order
        // given. After "--" a path that begins with a dash is not read as an option.
        QCOMPARE(starts[0].mid(starts[0].size() - 4), QStringList { QStringLiteral("--") } + folders);
        QCOMPARE(ui(w).scan.scan_threats_list->count(), 2);
        // a.com, b.txt, c/d.com and e.txt make 4 files; the two EICAR files among them are the
        // threats.
        QCOMPARE(ui(w).scan.files_scanned_label->text(), count_text("scan_files_scanned", 4));
        QCOMPARE(ui(w).scan.progress_bar->value(), 100);
        const json history = config.get_scan_history();
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0]["type"].get<std::string>(), std::string("quick"));
        QCOMPARE(history[0]["files_scanned"].get<int>(), 4);
        QCOMPARE(history[0]["threats_found"].get<int>(), 2);
        // No root failed: no warning (the window is not in front, a notification tells the threats).
        QCOMPARE(boxes(QMessageBox::Warning).size(), 0);
    }

    // Runs the same job twice, first with a healthy engine and then with one killed during the
    // scan. The outcome must be the same; only the number of clamscan starts may differ.
    void resident_engine_takes_all_roots_and_one_clamscan_run_replaces_it()
    {
        const QString clamd = installed_clamd();
        if (clamd.isEmpty() || real_clamscan().isEmpty())
            QSKIP("clamd or clamscan is not installed");
        CountingHome counting;
        TestHome &home = counting.home;
        const QString &log = counting.log;
        home.make_dir(QStringLiteral("Downloads"));
        Config config;
        ClamAVScanner scanner(config);
        make_test_database(scanner.database_dir);
        RealtimeOptions options;
        options.clamd_path = clamd;
        RealtimeProtection realtime(
            scanner, config, [](const ThreatEvent &) {}, options);
        QVERIFY(realtime.start().ok);
        // start() can return before clamd has loaded its database, so the engine is polled. The
        // pointer is tested first because there may be no engine yet.
        QTRY_VERIFY_WITH_TIMEOUT(realtime.resident_engine() && realtime.resident_engine()->is_up(), 60000);

        // More files than one session takes, so a lost engine is noticed mid-scan.
        const QString one = home.make_dir(QStringLiteral("one"));
        write_eicar(one + QStringLiteral("/a/bad.com"));
        for (int i = 0; i < 300; ++i)
            write_file(one + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
        // Never created, and placed between two real folders: the scan has to report it and still
        // go on to `two`.
        const QString gone = home.path() + QStringLiteral("/gone");
        const QString two = home.make_dir(QStringLiteral("two"));
        write_eicar(two + QStringLiteral("/worse.com"));
        const QStringList roots { one, gone, two };
        const QStringList expected_threats { one + QStringLiteral("/a/bad.com"), two + QStringLiteral("/worse.com") };

        // The healthy pass has to come first. The start log is not emptied between the passes, so
        // it must hold 0 lines after the first and 1 after the second.
        for (const bool lose_engine : { false, true }) {
            ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
            // The infected files must stay where they are, since the second pass expects to find
            // both again.
            job.quarantine_threats = false;
            job.paths = roots;
            job.resident_engine = realtime.resident_engine();
            QVERIFY(job.resident_engine && job.resident_engine->is_up());
            ScanThread worker(scanner, job);
            // QSignalSpy records in the thread that emits, so no event loop is needed here. The
            // spies are read only after wait() has returned.
            QSignalSpy threats(&worker, &ScanThread::threat_found);
            QSignalSpy finished(&worker, &ScanThread::scan_ended);
            if (lose_engine) {
                // Looking for this home's own clamd.conf finds the engine started here and leaves
                // other clamd processes alone.
                const int pid = process_naming(config.config_dir + QStringLiteral("/clamd.conf"));
                QVERIFY(pid > 0);
                // The worker object lives in the test's thread, so an automatic connection would
                // queue the kill there while that thread is blocked in wait(). Direct delivery
                // runs it in the scanning thread at the moment a threat is reported.
                connect(
                    &worker, &ScanThread::threat_found, &worker, [pid] { ::kill(pid, SIGKILL); }, Qt::DirectConnection);
            }
            worker.start();
            QVERIFY(worker.wait(kScanTimeoutMs));

            // Each threat and the missing root once, also when clamscan went over it all again.
            QStringList found;
            for (const QList<QVariant> &threat : threats)
                found << threat[0].toString();
            found.sort();
            QCOMPARE(found, expected_threats);
            QCOMPARE(finished.count(), 1);
            const ScanOutcome outcome = finished[0][0].value<ScanOutcome>();
            // The extra parentheses keep the commas inside the braces from being taken for further
            // macro arguments.
            QCOMPARE(outcome.failed_roots, (QList<FailedRoot> { { gone, ScanError::PathMissing, QString() } }));
            // 300 numbered files plus bad.com and worse.com. Files scanned before the engine was
            // lost must not be counted a second time.
            QCOMPARE(outcome.files_scanned, 302);
            QCOMPARE(outcome.threats_found, 2);
            QCOMPARE(counted_starts(log).size(), lose_engine ? 1 : 0);
            // Losing the engine is not final: protection has to have one up again within a minute.
            if (lose_engine)
                QTRY_VERIFY_WITH_TIMEOUT(realtime.resident_engine() && realtime.resident_engine()->is_up(), 60000);
        }
        realtime.stop();
    }

    void counts_what_the_engine_reads_and_never_calls_a_pipe_clean()
    {
        const QString clamd = installed_clamd();
        if (clamd.isEmpty() || real_clamscan().isEmpty())
            QSKIP("clamd or clamscan is not installed");
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        Config config;
        ClamAVScanner scanner(config);
        make_test_database(scanner.database_dir);
        RealtimeOptions options;
        options.clamd_path = clamd;
        RealtimeProtection realtime(
            scanner, config, [](const ThreatEvent &) {}, options);
        QVERIFY(realtime.start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(realtime.resident_engine() && realtime.resident_engine()->is_up(), 60000);

        // 20 files, a link to each, a link to a folder, two empty folders, an empty file
        // and a pipe: the engine reads 20 files.
        const QString tree = home.make_dir(QStringLiteral("tree"));
        // QFile::link makes no parent folder, so links/ has to exist first.
        home.make_dir(QStringLiteral("tree/links"));
        for (int i = 0; i < 20; ++i) {
            const QString file = write_file(tree + QStringLiteral("/files/f%1.txt").arg(i), QByteArray::number(i));
            QVERIFY(QFile::link(file, tree + QStringLiteral("/links/l%1.txt").arg(i)));
        }
        // If this link were followed, the same 20 files would be read again and the count would be
        // 40.
        QVERIFY(QFile::link(tree + QStringLiteral("/files"), tree + QStringLiteral("/folder_link")));
        home.make_dir(QStringLiteral("tree/empty1"));
        home.make_dir(QStringLiteral("tree/empty2"));
        write_file(tree + QStringLiteral("/empty.txt"), QByteArray());
        const QString pipe = tree + QStringLiteral("/pipe");
        // Opening a pipe for reading normally blocks until a writer comes, and none does here. A
        // scan that tried it would hang until wait() gives up.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

        // clamscan is asked directly first, so the 20 expected below is the engine's own count for
        // this tree and not just an assumption.
        QProcess reference;
        reference.start(real_clamscan(),
            { QStringLiteral("-d"), scanner.database_dir, QStringLiteral("-r"), QStringLiteral("--stdout"), tree });
        QVERIFY(reference.waitForFinished(60000));
        const QByteArray summary = reference.readAllStandardOutput();
        QVERIFY2(summary.contains("Scanned files: 20\n"), summary.constData());

        // Four scans: each engine takes the whole tree, then the pipe alone as its root.
        for (const bool resident : { true, false }) {
            for (const QString &root : { tree, pipe }) {
                ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
                job.paths = { root };
                if (resident)
                    job.resident_engine = realtime.resident_engine();
                ScanThread worker(scanner, job);
                QSignalSpy unscanned(&worker, &ScanThread::not_fully_scanned);
                QSignalSpy finished(&worker, &ScanThread::scan_ended);
                worker.start();
                QVERIFY(worker.wait(kScanTimeoutMs));
                QCOMPARE(finished.count(), 1);
                const ScanOutcome outcome = finished[0][0].value<ScanOutcome>();
                const QByteArray row = (resident ? "resident, " : "clamscan, ") + QFile::encodeName(root);
                QVERIFY2(outcome.failed_roots.isEmpty(), row.constData());
                if (root == tree) {
                    QVERIFY2(outcome.files_scanned == 20,
                        (row + ": " + QByteArray::number(outcome.files_scanned)).constData());
                    // The pipe lies inside this tree too, yet it is not reported here. Only a pipe
                    // that was itself chosen as the root counts as not scanned.
                    QCOMPARE(outcome.not_fully_scanned, 0);
                } else {
                    // Not read, so not clean: told as a file not scanned, and why.
                    QCOMPARE(outcome.files_scanned, 0);
                    QCOMPARE(outcome.not_fully_scanned, 1);
                    QCOMPARE(unscanned.count(), 1);
                    QCOMPARE(unscanned[0][1].value<UnscannedReason>(), UnscannedReason::NotRegularFile);
                }
            }
        }
        realtime.stop();
    }

    void scan_while_the_resident_engine_loads_waits_for_it()
    {
        const QString clamd = installed_clamd();
        if (clamd.isEmpty() || real_clamscan().isEmpty())
            QSKIP("clamd or clamscan is not installed");
        CountingHome counting;
        TestHome &home = counting.home;
        const QString &log = counting.log;
        home.make_dir(QStringLiteral("Downloads"));
        // An engine that takes a while before it even starts loading: the scan below
        // surely begins while it loads.
        const QString slow_clamd = write_script(
            home.path() + QStringLiteral("/slow/clamd"), "sleep 1\nexec '" + clamd.toUtf8() + "' \"$@\"\n");
        Config config;
        ClamAVScanner scanner(config);
        make_test_database(scanner.database_dir);
        RealtimeOptions options;
        // The script ends in exec, so the shell turns into clamd and the process id stays the one
        // that was started.
        options.clamd_path = slow_clamd;
        RealtimeProtection realtime(
            scanner, config, [](const ThreatEvent &) {}, options);
        QVERIFY(realtime.start().ok);
        const std::shared_ptr<ResidentEngine> engine = realtime.resident_engine();
        QVERIFY(engine);
        // Checks the premise: there is an engine, but it does not answer yet. Were it up already,
        // the rest would prove nothing about waiting.
        QVERIFY(!engine->is_up());

        const QString one = home.make_dir(QStringLiteral("one"));
        write_eicar(one + QStringLiteral("/bad.com"));
        const QString gone = home.path() + QStringLiteral("/gone");
        const QString two = home.make_dir(QStringLiteral("two"));
        write_eicar(two + QStringLiteral("/worse.com"));
        ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
        job.quarantine_threats = false;
        job.paths = { one, gone, two };
        job.resident_engine = engine;
        ScanThread worker(scanner, job);
        QSignalSpy threats(&worker, &ScanThread::threat_found);
        QSignalSpy finished(&worker, &ScanThread::scan_ended);
        worker.start();
        // This thread handles no events while it waits, so the worker has to find out by itself
        // that the engine came up.
        QVERIFY(worker.wait(kScanTimeoutMs));

        // Scanned through the engine once it answered: the database was loaded once.
        QCOMPARE(counted_starts(log).size(), 0);
        QVERIFY(engine->is_up());
        QCOMPARE(threats.count(), 2);
        QCOMPARE(finished.count(), 1);
        const ScanOutcome outcome = finished[0][0].value<ScanOutcome>();
        QCOMPARE(outcome.failed_roots, (QList<FailedRoot> { { gone, ScanError::PathMissing, QString() } }));
        QCOMPARE(outcome.files_scanned, 2);
        realtime.stop();
    }

    // Protection off: the window's scans start the resident engine, say so while it
    // loads, and the next scan finds it loaded. clamscan never runs.
    void scans_without_protection_start_the_resident_engine_once()
    {
        const QString clamd = installed_clamd();
        if (clamd.isEmpty() || real_clamscan().isEmpty())
            QSKIP("clamd or clamscan is not installed");
        CountingHome counting;
        TestHome &home = counting.home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        // clamd and clamscan log their starts to separate files, so one start of the former can be
        // told from none of the latter.
        const QString clamd_log = home.path() + QStringLiteral("/clamd-starts.log");
        // Slow to start, so the scan surely begins while it loads.
        const QString slow_clamd = write_script(home.path() + QStringLiteral("/slow/clamd"),
            "echo start >> '" + QFile::encodeName(clamd_log) + "'\nsleep 1\nexec '" + clamd.toUtf8() + "' \"$@\"\n");
        const QString one = home.make_dir(QStringLiteral("one"));
        write_eicar(one + QStringLiteral("/bad.com"));
        const QString two = home.make_dir(QStringLiteral("two"));
        write_file(two + QStringLiteral("/plain.txt"), "plain");
        Config config;
        QVERIFY(!config.get_bool("real_time_protection", false));
        MainWindowOptions options;
        // The optional must hold a value before clamd_path can be set through it.
        options.realtime_options = RealtimeOptions {};
        options.realtime_options->clamd_path = slow_clamd;
        MainWindow w(config, options);

        w.start_custom_scan_paths({ one });
        // The script's sleep of one second keeps the loading text up long enough for the polling
        // to see it.
        QTRY_COMPARE_WITH_TIMEOUT(
            ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_loading_signatures")), 5000);
        QCOMPARE(ui(w).scan.progress_bar->maximum(), 0);  // moving, not a bar stuck at 0 %
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        QCOMPARE(ui(w).scan.scan_threats_list->count(), 1);
        QCOMPARE(ui(w).scan.current_file_label->toolTip(), t(QStringLiteral("scan_engine_resident")));
        QCOMPARE(ui(w).scan.progress_bar->maximum(), 100);
        QCOMPARE(ui(w).scan.progress_bar->value(), 100);

        w.start_custom_scan_paths({ two });
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        QCOMPARE(ui(w).scan.current_file_label->toolTip(), t(QStringLiteral("scan_engine_resident")));
        // The first scan read one file as well, so 1 and not 2 shows that the count begins afresh.
        QCOMPARE(ui(w).scan.files_scanned_label->text(), count_text("scan_files_scanned", 1));
        QCOMPARE(read_all(clamd_log), QByteArray("start\n"));
        QCOMPARE(counted_starts(counting.log).size(), 0);
        // The engine outlives the scan that started it, and the second scan has not added another.
        QCOMPARE(processes_naming(config.config_dir + QStringLiteral("/clamd.conf")), 1);
    }
};

QTEST_MAIN(TestScanRootsWindow)
#include "test_scan_roots_window.moc"
