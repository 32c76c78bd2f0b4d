// A scan of several roots through the adapter: one engine start for all of them,
// against the real clamscan behind a wrapper that notes each start.
#include "scanner/clamav_scanner.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtTest>

#include <zlib.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Pulls events until next() returns nothing, which marks the end of the run. The run is taken by
// reference so that the caller can still ask it for files_scanned() afterwards.
QList<ScanEvent> drain(ScanRun &run)
{
    QList<ScanEvent> events;
    while (std::optional<ScanEvent> event = run.next())
        events << *event;
    return events;
}

void write_gzip(const QString &path, const QByteArray &content)
{
    // zlib takes a C string, so the path is first encoded the way the file system expects it.
    gzFile gz = gzopen(QFile::encodeName(path).constData(), "wb");
    QVERIFY(gz);
    QCOMPARE(gzwrite(gz, content.constData(), unsigned(content.size())), int(content.size()));
    // gzclose() writes out what is still buffered, so a failed write may show only here.
    QCOMPARE(gzclose(gz), Z_OK);
}

}  // namespace

// Every test gets a fresh home, configuration and database folder from init(), so exclusions,
// settings and start logs cannot carry over from one row to the next.
class TestScanRoots : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<Config> config;
    QString db_dir;

    // The real engine behind a wrapper that notes each start in `log`.
    std::unique_ptr<ClamAVScanner> counting_scanner(const QString &log)
    {
        Platform platform = Platform::current();
        platform.base_dir = home->make_dir(QStringLiteral("app"));
        // With an empty PATH no installed clamscan can be found there, which would bypass the
        // wrapper and leave the log without a start. The wrapper is placed below base_dir, so that
        // has to be set first.
        platform.environment.insert(QStringLiteral("PATH"), QString());
        write_counting_clamscan(platform.base_dir + QStringLiteral("/clamav_portable/clamscan"), log);
        return std::make_unique<ClamAVScanner>(*config, platform);
    }

private slots:
    void init()
    {
        // The home comes first because data_dir() is asked for below; cleanup() takes the two down
        // in the opposite order.
        home = std::make_unique<TestHome>();
        config = std::make_unique<Config>(Platform::current());
        db_dir = home->data_dir() + QStringLiteral("/clamav_db");
    }
    void cleanup()
    {
        config.reset();
        home.reset();
    }

    void one_engine_run_for_all_roots();
    void roots_failing_together_data();
    void roots_failing_together();
};

void TestScanRoots::one_engine_run_for_all_roots()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    const QString log = home->path() + QStringLiteral("/starts.log");
    const auto scanner_owner = counting_scanner(log);
    const ClamAVScanner &scanner = *scanner_owner;
    make_test_database(scanner.database_dir);

    const QString first = home->make_dir(QStringLiteral("first"));
    const QString missing = home->path() + QStringLiteral("/missing");
    const QString lone = write_eicar(home->path() + QStringLiteral("/lone.com"));
    const QString second = home->make_dir(QStringLiteral("second"));
    const QSet<QString> files { write_file(first + QStringLiteral("/a.txt"), "a"),
        write_eicar(first + QStringLiteral("/sub/b.com")), lone, write_file(second + QStringLiteral("/c.txt"), "c") };
    // The test virus is packed, and archives are switched off below. If the engine unpacked the
    // file anyway, "d.gz" would turn up among the threats.
    write_gzip(second + QStringLiteral("/d.gz"), eicar_bytes());
    write_eicar(second + QStringLiteral("/skip/e.com"));
    QVERIFY(config->add_exclusion(second + QStringLiteral("/skip")));
    QVERIFY(config->set("scan_archives", false));

    // The first root carries a trailing separator and the missing one stands in the middle. The
    // arguments checked below show the separator removed and the missing root left out, with the
    // order of the others kept.
    ScanRun run = scanner.scan(
        QStringList { first + QStringLiteral("/"), missing, lone, second }, ScanSettings::from_config(scanner.config));
    const QList<ScanEvent> events = drain(run);

    // One start over the roots that exist, with the exclusion and archive options.
    const QList<QStringList> starts = counted_starts(log);
    QCOMPARE(starts.size(), 1);
    const QStringList &args = starts.first();
    // Everything after "--" is a target, so this compares the complete list of roots.
    QCOMPARE(args.mid(args.indexOf(QStringLiteral("--")) + 1), (QStringList { first, lone, second }));
    QVERIFY(args.contains(QStringLiteral("--exclude-dir=") + exclude_dir_pattern(second + "/skip", false)));
    QVERIFY(args.contains(QStringLiteral("--scan-archive=no")));

    // The missing root is reported first; each scanned root closes, in order, at the end.
    QVERIFY(events.size() > 4);
    // A missing root closes at once with progress 100 and a reason, and its message stays empty.
    const ScanEvent gone { missing, 100, std::nullopt, ScanStatus::Error, ScanError::PathMissing, QString(), 0, {}, {},
        0 };
    QCOMPARE(events.first(), gone);
    const qint64 scanned = files.size() + 1;  // d.gz is scanned, not unpacked
    const QStringList roots { first, lone, second };
    for (int i = 0; i < 3; ++i) {
        // Each closing event carries the count of the whole run, here 4 + 1 = 5, and not the count
        // of its own root.
        const ScanEvent closing { roots[i], 100, std::nullopt, ScanStatus::Complete, ScanError::None, QString(),
            scanned, {}, {}, 0 };
        QCOMPARE(events[events.size() - 3 + i], closing);
    }
    QCOMPARE(run.files_scanned(), scanned);

    // In between, each file once, with progress measured against one count of all roots.
    const QList<ScanEvent> per_file = events.mid(1, events.size() - 4);
    QSet<QString> reported;
    QStringList threats;
    int last_progress = 0;
    for (const ScanEvent &e : per_file) {
        reported << e.file;
        if (e.threat)
            threats << QFileInfo(e.file).fileName();
        // One shared total keeps the progress from falling back when the engine moves on to the
        // next root.
        QVERIFY2(e.progress >= last_progress, qPrintable(e.file));
        last_progress = e.progress;
    }
    // The excluded folder gets its "Excluded" line, nothing below it is scanned.
    const QSet<QString> lines
        = files + QSet<QString> { second + QStringLiteral("/d.gz"), second + QStringLiteral("/skip") };
    QCOMPARE(reported, lines);
    // The engine reports files in the order the folders are read, which is not fixed, so the names
    // are sorted before comparing.
    threats.sort();
    QCOMPARE(threats, (QStringList { "b.com", "lone.com" }));
    // Six names are reported. With one line each, a total of 8 gives 75 and passes, while 9 gives
    // 66 and fails. The upper limit keeps 100 for the closing events.
    QVERIFY2(last_progress >= 70 && last_progress <= 99, qPrintable(QString::number(last_progress)));
}

void TestScanRoots::roots_failing_together_data()
{
    QTest::addColumn<bool>("roots_exist");
    QTest::newRow("every root missing: no engine") << false;
    QTest::newRow("engine fails: every root fails") << true;
}

void TestScanRoots::roots_failing_together()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    QFETCH(bool, roots_exist);
    const QString log = home->path() + QStringLiteral("/starts.log");
    const auto scanner_owner = counting_scanner(log);
    const ClamAVScanner &scanner = *scanner_owner;
    // The database is present but unreadable as signatures, so the engine does start and then
    // fails while loading it.
    write_file(db_dir + QStringLiteral("/broken.hdb"), "this is not a signature\n");
    // These are only names so far; the folders exist only in the row that writes files below them.
    const QStringList roots { home->path() + QStringLiteral("/one"), home->path() + QStringLiteral("/two") };
    if (roots_exist) {
        write_file(roots[0] + QStringLiteral("/a.txt"), "a");
        write_file(roots[1] + QStringLiteral("/b.txt"), "b");
    }

    ScanRun run = scanner.scan(roots, ScanSettings::from_config(scanner.config));
    QList<ScanEvent> events = drain(run);
    // With no root left to scan, the engine must not be started at all.
    QCOMPARE(counted_starts(log).size(), roots_exist ? 1 : 0);
    QVERIFY(events.size() >= 2);
    // Other events may come before the closing ones, so only the last two are compared, one for
    // each root in the order given.
    events = events.mid(events.size() - 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(events[i].file, roots[i]);
        QCOMPARE(events[i].status, ScanStatus::Error);
        QCOMPARE(events[i].progress, 100);
        if (roots_exist)
            QVERIFY2(events[i].message.startsWith(QStringLiteral("Malformed database")), qPrintable(events[i].message));
        else
            QCOMPARE(events[i].error, ScanError::PathMissing);
    }
}

// Unlike the parser tests, these start a real process, so they run with a core application object
// but without a GUI.
QTEST_GUILESS_MAIN(TestScanRoots)
#include "test_scan_roots.moc"
