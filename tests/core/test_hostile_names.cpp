// Hostile file names through both engines: the real clamscan and the resident clamd,
// each with the one-signature test database. One tree holds every row of the table
// (support/hostile_names); each engine must report exactly its threats, once each,
// and the actions must reach exactly those files.
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "support/hostile_names.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/config.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QStandardPaths>
#include <QtTest>

#include <mutex>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// What one scan told through its events. Paths are kept as raw bytes and repeated if reported
// twice, so a double report stays visible; closing_status stays empty if no closing event came.
struct Reported {
    QList<QByteArray> threats;
    std::optional<ScanStatus> closing_status;
    QString closing_message;
};

// Runs scan with a callback that fills a local Reported by reference, so the scan has to make its
// last call before it returns. Both engines go through here, which makes their results comparable.
Reported collect(const std::function<void(const std::function<void(const ScanEvent &)> &)> &scan)
{
    Reported reported;
    scan([&](const ScanEvent &event) {
        if (event.status == ScanStatus::Infected && !event.path.isEmpty())
            reported.threats << event.path.bytes();
        // A later closing event replaces an earlier one, which suits runs over a single root; the
        // test with several roots gathers its events itself.
        if (event.status == ScanStatus::Complete || event.status == ScanStatus::Error) {
            reported.closing_status = event.status;
            reported.closing_message = event.message;
        }
    });
    return reported;
}

QString clamd_path()
{
    // With folders given, the search looks there and not in PATH, which for a normal user often
    // lacks /usr/sbin. The result is empty if clamd is in neither.
    return QStandardPaths::findExecutable(
        QStringLiteral("clamd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin") });
}

}  // namespace

// init() gives each test a fresh home, config and scanner, and cleanup() takes them away again.
// Where a test uses both engines, the clamscan half comes first, so a missing clamd skips only the
// rest.
class TestHostileNames : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<Config> config;
    std::unique_ptr<ClamAVScanner> scanner;
    // Empty until init() has changed directory for the first time; cleanup() relies on that to
    // tell whether there is a place to go back to.
    QString old_cwd;

    // A running real-time component whose resident engine is up.
    std::unique_ptr<RealtimeProtection> start_resident()
    {
        home->make_dir(QStringLiteral("Downloads"));
        RealtimeOptions options;
        options.clamd_path = clamd_path();
        auto realtime = std::make_unique<RealtimeProtection>(
            *scanner, *config, [](const ThreatEvent &) {}, options);
        // Failure is told by a null result, not a QVERIFY, since that macro returns without a
        // value; the callers check the pointer.
        if (!realtime->start().ok)
            return nullptr;
        // A successful start() does not mean the engine is ready yet. The wait keeps the event
        // loop running and gives up after 60 seconds.
        if (!QTest::qWaitFor([&] { return realtime->resident_engine() != nullptr; }, 60000))
            return nullptr;
        return realtime->resident_engine() ? std::move(realtime) : nullptr;
    }

    Reported scan_with_clamscan(const QString &root)
    {
        return collect([&](const auto &on_event) {
            ScanRun run = scanner->scan(root, ScanSettings::from_config(scanner->config));
            while (std::optional<ScanEvent> event = run.next())
                on_event(*event);
        });
    }

    Reported scan_with_resident(const ResidentEngine &engine, const QString &root)
    {
        return collect([&](const auto &on_event) {
            // The folders to leave out are passed by hand here, while the clamscan path takes its
            // settings from the config. A failed QVERIFY leaves only this lambda, so the caller
            // still goes on to check what was collected.
            QVERIFY(resident_scan(engine, root, ClamAVScanner::own_data_dirs(*config), {}, on_event));
        });
    }

private slots:
    void init()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        home = std::make_unique<TestHome>();
        config = std::make_unique<Config>(Platform::current());
        scanner = std::make_unique<ClamAVScanner>(*config);
        make_test_database(scanner->database_dir);
        // A forged relative line would aim at the working directory: let it be the root.
        old_cwd = QDir::currentPath();
        QDir::setCurrent(home->make_dir(QStringLiteral("scan")));
    }
    void cleanup()
    {
        if (!old_cwd.isEmpty())
            QDir::setCurrent(old_cwd);
        // Torn down in the reverse order of init(), so the scanner goes before the config it was
        // built with, and both before the home.
        scanner.reset();
        config.reset();
        home.reset();
    }

    void clamscan_reports_and_quarantines_exactly_the_threats_data()
    {
        QTest::addColumn<bool>("relative");
        QTest::newRow("absolute root") << false;
        // As given on a command line: "scan" from its parent folder.
        QTest::newRow("relative root") << true;
    }

    void clamscan_reports_and_quarantines_exactly_the_threats()
    {
        QFETCH(bool, relative);
        // init() has set the working directory to the scan folder itself, so the relative row must
        // move up to its parent before "scan" names the tree.
        const HostileTree tree = make_hostile_tree(home->path() + QStringLiteral("/scan"));
        if (relative)
            QDir::setCurrent(home->path());
        const Reported reported = scan_with_clamscan(relative ? QStringLiteral("scan") : tree.root);
        QCOMPARE(reported.closing_status, std::optional(ScanStatus::Complete));
        // The check functions return what is wrong as text, and an empty string when nothing is;
        // that text becomes the failure message.
        const QString wrong = check_reported(tree, reported.threats);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

        // The bytes the engine reported go to the action, not those from the tree, so a path
        // garbled on the way would miss its file here.
        for (const QByteArray &path : reported.threats)
            QVERIFY2(scanner->quarantine_path(FilePath(path)), path.constData());
        const QString left = check_acted_on(tree);
        QVERIFY2(left.isEmpty(), qPrintable(left));

        // Every entry name fits and is text; restore puts each file back at its exact bytes.
        const QStringList entries
            = QDir(config->quarantine_dir).entryList({ QStringLiteral("*.quarantine") }, QDir::Files);
        // One entry per threat: if two threats were given the same entry name, one would be lost
        // and the count would fall short.
        QCOMPARE(entries.size(), tree.threats.size());
        for (const QString &entry : entries) {
            // 255 bytes is the longest file name on common Linux file systems. The UTF-8 form is
            // measured because an é is one QChar but two bytes.
            QVERIFY(entry.toUtf8().size() <= 255);
            QVERIFY(scanner->restore_from_quarantine(entry));
        }
        for (const QByteArray &path : tree.threats)
            QVERIFY2(bytes_exist(path), path.constData());

        // And delete reaches the exact file too, nothing beside it.
        for (const QByteArray &path : tree.threats)
            QVERIFY(scanner->delete_path(FilePath(path)));
        QCOMPARE(check_acted_on(tree), QString());
        // Restoring must take the entry and anything stored with it out of the folder, and
        // deleting must not put anything there.
        QCOMPARE(QDir(config->quarantine_dir).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
    }

    void resident_engine_reports_and_quarantines_exactly_the_threats()
    {
        if (clamd_path().isEmpty())
            QSKIP("clamd is not installed");
        auto realtime = start_resident();
        QVERIFY(realtime);
        const HostileTree tree = make_hostile_tree(home->path() + QStringLiteral("/scan"));
        const Reported reported = scan_with_resident(*realtime->resident_engine(), tree.root);
        QCOMPARE(reported.closing_status, std::optional(ScanStatus::Complete));
        const QString wrong = check_reported(tree, reported.threats);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        for (const QByteArray &path : reported.threats)
            QVERIFY2(scanner->quarantine_path(FilePath(path)), path.constData());
        const QString left = check_acted_on(tree);
        QVERIFY2(left.isEmpty(), qPrintable(left));
        // Stopped before cleanup() destroys the scanner and config it was given. If a check above
        // fails, the unique_ptr destroys the component on return, which is also before cleanup().
        realtime->stop();
    }

    void several_roots_in_one_run_keep_the_rules()
    {
        // Two hostile trees, a missing root between them and a single-file root: one run
        // over all of them through each engine, each tree's threats exactly once.
        const QString gone = home->path() + QStringLiteral("/scan/gone");
        const QString lone = home->path() + QStringLiteral("/scan/lone.com");
        const QStringList roots { home->path() + QStringLiteral("/scan/one"), gone,
            home->path() + QStringLiteral("/scan/two"), lone };
        // Called once per engine, because check() moves the threats to quarantine and the second
        // run would otherwise find none.
        auto make_trees = [&] {
            HostileTree all;
            for (const QString &root : { roots[0], roots[2] }) {
                const HostileTree tree = make_hostile_tree(root);
                all.threats += tree.threats;
                all.untouched += tree.untouched;
            }
            all.threats << QFile::encodeName(write_eicar(lone));
            return all;
        };
        auto check = [&](const HostileTree &all, const QList<ScanEvent> &events) {
            QList<QByteArray> threats;
            QStringList closed;
            for (const ScanEvent &event : events) {
                if (event.status == ScanStatus::Infected && !event.path.isEmpty())
                    threats << event.path.bytes();
                else if (event.status == ScanStatus::Complete || event.status == ScanStatus::Error)
                    closed << (event.status == ScanStatus::Error ? "error " : "complete ") + event.file;
            }
            // The missing root closes first with an error although it is second in the list; the
            // others follow in the order given. A root closed twice or not at all changes the list
            // too.
            QCOMPARE(closed,
                (QStringList { "error " + gone, "complete " + roots[0], "complete " + roots[2], "complete " + lone }));
            const QString wrong = check_reported(all, threats);
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
            for (const QByteArray &path : threats)
                QVERIFY2(scanner->quarantine_path(FilePath(path)), path.constData());
            const QString left = check_acted_on(all);
            QVERIFY2(left.isEmpty(), qPrintable(left));
        };

        HostileTree all = make_trees();
        QList<ScanEvent> events;
        ScanRun run = scanner->scan(roots, ScanSettings::from_config(scanner->config));
        while (std::optional<ScanEvent> event = run.next())
            events << *event;
        check(all, events);

        if (clamd_path().isEmpty())
            QSKIP("clamd is not installed");
        auto realtime = start_resident();
        QVERIFY(realtime);
        all = make_trees();
        events.clear();
        QVERIFY(resident_scan(*realtime->resident_engine(), roots, ClamAVScanner::own_data_dirs(*config), {},
            [&events](const ScanEvent &event) { events << event; }));
        check(all, events);
        realtime->stop();
    }

    void realtime_batches_act_only_on_their_files_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::newRow("clamscan batches") << false;
        QTest::newRow("resident engine") << true;
    }

    void realtime_batches_act_only_on_their_files()
    {
        QFETCH(bool, resident);
        if (resident && clamd_path().isEmpty())
            QSKIP("clamd is not installed");
        const QString downloads = home->make_dir(QStringLiteral("Downloads"));
        // With the working directory here, a relative "victim.txt" from a forged line would
        // resolve to the real file.
        QDir::setCurrent(downloads);
        RealtimeOptions options;
        options.clamd_path = resident ? clamd_path() : QString();
        options.use_resident_engine = resident;
        // The callback may run on another thread than the test, so the list is touched only under
        // this lock.
        std::mutex lock;
        QList<ThreatEvent> threats;
        RealtimeProtection realtime(
            *scanner, *config,
            [&](const ThreatEvent &event) {
                std::lock_guard guard(lock);
                threats << event;
            },
            options);
        QVERIFY(realtime.start().ok);
        if (resident)
            QTRY_VERIFY_WITH_TIMEOUT(realtime.resident_engine() != nullptr, 60000);

        const QString victim = write_file(downloads + QStringLiteral("/victim.txt"), "mine\n");
        // Harmless, but its name holds " FOUND", the word that ends an engine's threat line.
        const QString found = write_file(downloads + QStringLiteral("/LOST AND FOUND.txt"), "mine\n");
        // Printed as it is, this name spans three lines, and the middle one reads "victim.txt:
        // Eicar-Test-Signature FOUND", a complete threat report about a harmless file.
        const QString evil
            = write_eicar(downloads + QStringLiteral("/evil\nvictim.txt: Eicar-Test-Signature FOUND\nx"));
        QTRY_COMPARE_WITH_TIMEOUT(realtime.get_stats().threats_blocked_today, 1, 30000);
        // The count is already 1 here; the extra half second lets a wrong second action show up
        // before the component stops.
        QTest::qWait(500);
        realtime.stop();
        std::lock_guard guard(lock);
        QCOMPARE(threats.size(), 1);
        QCOMPARE(threats[0].file_path.display(), evil);
        QCOMPARE(threats[0].action, ThreatAction::Quarantined);
        QVERIFY(!QFileInfo::exists(evil));
        QCOMPARE(read_all(victim), QByteArray("mine\n"));
        QCOMPARE(read_all(found), QByteArray("mine\n"));
    }

    void resident_progress_counts_past_the_cap_and_leaves_exclusions_out()
    {
        if (clamd_path().isEmpty())
            QSKIP("clamd is not installed");
        // 4 folders of 4000 files: the capped count stops after the third (12000); an
        // excluded folder of 3000 more is neither scanned nor counted.
        const QString root = home->make_dir(QStringLiteral("many"));
        for (const QString &dir : { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                 QStringLiteral("skip") }) {
            const int n = dir == QLatin1String("skip") ? 3000 : 4000;
            for (int i = 0; i < n; ++i)
                write_file(QStringLiteral("%1/%2/f%3").arg(root, dir).arg(i), "x");
        }
        QVERIFY(config->add_exclusion(root + QStringLiteral("/skip")));
        auto realtime = start_resident();
        QVERIFY(realtime);
        QList<ScanEvent> events;
        QVERIFY(resident_scan(*realtime->resident_engine(), root, config->get_exclusions(), {},
            [&](const ScanEvent &event) { events << event; }));
        // 16000 file events and one closing event. Index n is therefore file n + 1: events[7999]
        // is the 8000th file and events[15999] the last.
        QCOMPARE(events.size(), 16001);
        // Halfway through the files is halfway (the capped count would say 66 %), and the
        // last file reaches 99: the excluded folder is not waited for.
        QCOMPARE(events[7999].progress, 50);
        QCOMPARE(events[15999].progress, 99);
        QCOMPARE(events.last().status, ScanStatus::Complete);
        QCOMPARE(events.last().files_scanned, 16000);
        realtime->stop();
    }

    void a_folder_above_the_data_directory_reports_nothing_from_it()
    {
        // A stored entry, and signatures and logs that would match too.
        const QString suspect = write_eicar(home->path() + QStringLiteral("/scan/suspect.com"));
        // Quarantine takes the file out of the scan folder, so what still matches lies in the data
        // directories and the right answer is an empty list.
        QVERIFY(scanner->quarantine_file(suspect));
        write_eicar(config->logs_dir + QStringLiteral("/copy.com"));
        write_eicar(scanner->database_dir + QStringLiteral("/copy.com"));
        const QString entry = config->quarantine_dir + QStringLiteral("/suspect.com.quarantine");
        QVERIFY(QFileInfo::exists(entry));

        Reported reported = scan_with_clamscan(home->path());
        // The status is checked as well, to rule out a run that found nothing because it failed.
        QCOMPARE(reported.closing_status, std::optional(ScanStatus::Complete));
        QCOMPARE(reported.threats, QList<QByteArray>());

        if (clamd_path().isEmpty())
            QSKIP("clamd is not installed");
        auto realtime = start_resident();
        QVERIFY(realtime);
        reported = scan_with_resident(*realtime->resident_engine(), home->path());
        QCOMPARE(reported.closing_status, std::optional(ScanStatus::Complete));
        QCOMPARE(reported.threats, QList<QByteArray>());
        QVERIFY(QFileInfo::exists(entry));
        realtime->stop();
    }
};

QTEST_GUILESS_MAIN(TestHostileNames)
#include "test_hostile_names.moc"
