/*
 * Checks how Config stores settings, scan history and running totals on disk, and how timestamps
 * are parsed and formatted, by comparing real files and returned values. A test that needs a
 * Config first creates a TestHome, so that home.data_dir() is the directory Config reads and
 * writes. Files that should already exist at start-up are written between those two steps, because
 * the expectations are about what the constructor finds there. Some tests fix the clock so that
 * stamps in the output are predictable.
 */
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <limits>
#include <sys/stat.h>

using namespace tolvane;
using tolvane::test::read_all;
using tolvane::test::set_clock;
using tolvane::test::TestHome;

// Qt Test runs the private slots as tests, and a slot named like a test plus "_data" fills that
// test's table of rows. A failing QVERIFY or QCOMPARE returns from the slot it stands in, so later
// lines may rely on earlier checks having passed.
class TestConfig : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, even when a check returned
    // early, so a time fixed by set_clock cannot leak into the next test.
    void cleanup() { Clock::reset(); }

    void construction_creates_directories_and_writes_nothing()
    {
        TestHome home;
        Config config;
        QCOMPARE(config.config_dir, home.data_dir());
        QVERIFY(QFileInfo(config.quarantine_dir).isDir());
        QVERIFY(QFileInfo(config.logs_dir).isDir());
        QVERIFY(!QFileInfo::exists(config.config_file));
        QVERIFY(!QFileInfo::exists(config.history_file));

        // The first change writes the complete set of settings, not just the changed key, which is
        // why the size must match the defaults.
        QVERIFY(config.set("language", "de"));
        const json written = json::parse(read_all(config.config_file).toStdString());
        QCOMPARE(written.size(), Config::DEFAULT_CONFIG().size());
        QCOMPARE(written["language"], json("de"));
    }

    void data_directory_by_platform_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("appdata");
        QTest::addColumn<QString>("expected");
        QTest::newRow("linux ignores APPDATA") << false << "/x/appdata"
                                               << "/home/u/.config/Tolvane_Antivirus";
        QTest::newRow("windows APPDATA") << true << "C:\\Users\\u\\AppData\\Roaming"
                                         << "C:\\Users\\u\\AppData\\Roaming\\Tolvane_Antivirus";
        // QString() is null, which the test reads as "variable not set". The fallback is then
        // home_dir joined with a backslash, hence the mixed separators in
        // "/home/u\Tolvane_Antivirus".
        QTest::newRow("windows without APPDATA") << true << QString() << "/home/u\\Tolvane_Antivirus";
    }

    void data_directory_by_platform()
    {
        QFETCH(bool, windows);
        QFETCH(QString, appdata);
        QFETCH(QString, expected);
        Platform p;
        p.os = windows ? Platform::Os::Windows : Platform::Os::Other;
        // Tests for null rather than empty, so that a row can leave APPDATA out of the environment
        // altogether.
        if (!appdata.isNull())
            p.environment.insert(QStringLiteral("APPDATA"), appdata);
        p.home_dir = QStringLiteral("/home/u");
        QCOMPARE(Config::_get_config_dir(p), expected);
    }

    void file_format_is_byte_exact()
    {
        TestHome home;
        set_clock(QStringLiteral("2026-03-04T05:06:07.000008"));
        Config config;
        QVERIFY(config.set("language", "日本語"));
        QVERIFY(config.add_scan_history(QStringLiteral("custom"), 3, 0, 12, { QStringLiteral("/tmp/ü") }));
        const QByteArray history = read_all(config.history_file);
        // Fixes the key order, the two-space indent, unescaped UTF-8 and the lack of a final
        // newline. The call passes neither "not_fully_scanned" nor "end", so 0 and "complete" are
        // what a caller gets by leaving them out.
        QCOMPARE(history,
            QByteArray("[\n  {\n    \"date\": \"2026-03-04T05:06:07.000008\",\n    \"type\": \"custom\",\n"
                       "    \"files_scanned\": 3,\n    \"threats_found\": 0,\n    \"not_fully_scanned\": 0,\n"
                       "    \"duration_seconds\": 12,\n    \"end\": \"complete\",\n"
                       "    \"paths\": [\n      \"/tmp/ü\"\n    ]\n  }\n]"));
        const QByteArray settings = read_all(config.config_file);
        QVERIFY(settings.startsWith("{\n  \"language\": \"日本語\",\n  \"theme\": \"professional\",\n"));
        QVERIFY(settings.contains("\n  \"excluded_paths\": [],\n"));
        QVERIFY(settings.contains("\n  \"last_definition_update\": null,\n"));
        QVERIFY(settings.endsWith("\n  \"last_scan_threats\": 0\n}"));
    }

    void overlay_keeps_defaults_and_extra_keys()
    {
        TestHome home;
        // "extra" stands before "language" here on purpose: after saving, the order has to come
        // from the defaults and not from the file.
        tolvane::test::write_file(
            home.data_dir() + QStringLiteral("/config.json"), R"({"extra": {"a": [1]}, "language": "fr"})");
        Config config;
        QCOMPARE(config.get("language"), json("fr"));
        QCOMPARE(config.get("minimize_to_tray"), json(true));
        QCOMPARE(config.get("extra"), json::parse(R"({"a": [1]})"));
        QVERIFY(config.save());
        // The order checks below work only because json keeps insertion order. With sorted keys,
        // "excluded_paths" would come before "language", and "extra" would not be last.
        const json written = json::parse(read_all(config.config_file).toStdString());
        // Defaults order first, then keys only in the file.
        QCOMPARE(written.begin().key(), std::string("language"));
        QCOMPARE((--written.end()).key(), std::string("extra"));
    }

    void unreadable_files_count_as_absent_data()
    {
        QTest::addColumn<QByteArray>("config_text");
        QTest::addColumn<QByteArray>("history_text");
        QTest::newRow("invalid json") << QByteArray("{not json") << QByteArray("[{");
        // Both texts are valid JSON, but settings must be an object and history an array, so each
        // counts as unreadable.
        QTest::newRow("wrong top level") << QByteArray("[1, 2]") << QByteArray("{\"a\": 1}");
        QTest::newRow("empty files") << QByteArray() << QByteArray();
        // The JSON syntax is fine and only the encoding is wrong: 0xff and 0xfe never occur in
        // UTF-8, and 0xc3 needs a continuation byte but is followed by a quote.
        QTest::newRow("not utf-8") << QByteArray("{\"language\": \"\xff\xfe\"}") << QByteArray("[\"\xc3\"]");
    }

    void unreadable_files_count_as_absent()
    {
        QFETCH(QByteArray, config_text);
        QFETCH(QByteArray, history_text);
        TestHome home;
        tolvane::test::write_file(home.data_dir() + QStringLiteral("/config.json"), config_text);
        tolvane::test::write_file(home.data_dir() + QStringLiteral("/scan_history.json"), history_text);
        Config config;
        QCOMPARE(config.get("language"), json("auto"));
        QCOMPARE(config.get_scan_history().size(), size_t(0));
        // Never lost: kept aside as they were before anything is written (an empty file holds nothing).
        QCOMPARE(tolvane::test::bytes_kept(config.config_file), config_text);
        QCOMPARE(tolvane::test::bytes_kept(config.history_file), history_text);
        // One entry per damaged file, so 2. An empty file has nothing to preserve and is not
        // reported.
        QCOMPARE(int(config.unreadable_files().size()), config_text.isEmpty() ? 0 : 2);
        // "professional" is already the default theme, yet set() must still write: in the
        // empty-file row the next parse would fail on a file left empty.
        QVERIFY(config.set("theme", "professional"));
        QVERIFY(json::parse(read_all(config.config_file).toStdString()).is_object());
        if (!config_text.isEmpty())
            QCOMPARE(tolvane::test::bytes_kept(config.config_file), config_text);  // the save left the copy alone
    }

    // A pipe where a data file belongs would hold the reader for good: it is set aside
    // unread, and start-up goes on with the defaults.
    void a_pipe_for_a_data_file_is_set_aside()
    {
        TestHome home;
        // mkfifo does not create parent directories, and the pipes must be in place before Config
        // is constructed.
        QVERIFY(QDir().mkpath(home.data_dir()));
        for (const char *name : { "/config.json", "/scan_history.json" })
            QCOMPARE(::mkfifo(QFile::encodeName(home.data_dir() + QLatin1String(name)).constData(), 0600), 0);
        Config config;
        QCOMPARE(config.get("language"), json("auto"));
        QCOMPARE(config.unreadable_files().size(), size_t(2));
        for (const UnreadableFile &file : config.unreadable_files()) {
            QVERIFY(!QFileInfo::exists(file.path));
            struct stat st { };
            // lstat inspects the entry without opening it, so this check cannot block on the pipe.
            // Finding a FIFO under kept_as shows that the pipe itself was moved, not its contents
            // copied.
            QCOMPARE(::lstat(QFile::encodeName(file.kept_as).constData(), &st), 0);
            QVERIFY(S_ISFIFO(st.st_mode));
        }
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 1, 0, 1));
        QVERIFY(read_json_file(config.history_file).is_array());
    }

    void get_falls_back_only_for_absent_keys()
    {
        TestHome home;
        Config config;
        // The key exists with a null value, so null is returned and not the fallback; callers must
        // handle null themselves.
        QCOMPARE(config.get("last_definition_update", "Never"), json(nullptr));
        QCOMPARE(config.get("no_such_key", "Never"), json("Never"));
        QCOMPARE(config.get("no_such_key"), json(nullptr));
        // set() accepts a string for a numeric setting. get_int does not parse "24" but returns
        // the caller's 7.
        QVERIFY(config.set("update_interval_hours", "24"));
        QCOMPARE(config.get_int("update_interval_hours", 7), 7);  // wrong type reads as the fallback
    }

    void history_keeps_newest_hundred_and_statistics()
    {
        TestHome home;
        Config config;
        for (int i = 0; i < 101; ++i) {
            // The seconds wrap after 59, so the last entry (i = 100) is stamped 10:00:40, earlier
            // than the one for i = 59. "Newest" therefore means last added, not latest date.
            set_clock(QStringLiteral("2026-01-01T10:00:%1").arg(i % 60, 2, 10, QLatin1Char('0')));
            QVERIFY(config.add_scan_history(QStringLiteral("quick"), i, 1, 2));
        }
        // Of 101 entries the oldest is dropped. A call without a limit returns at most 50, a
        // larger limit returns all 100 kept, and index 0 is the newest.
        QCOMPARE(config.get_scan_history().size(), size_t(50));
        QCOMPARE(config.get_scan_history(1000).size(), size_t(100));
        QCOMPARE(config.get_scan_history(1)[0]["files_scanned"], json(100));
        QCOMPARE(json::parse(read_all(config.history_file).toStdString()).size(), size_t(100));
        // Whole seconds: no fraction in the stamp.
        QCOMPARE(config.get_scan_history(1)[0]["date"], json("2026-01-01T10:00:40"));

        QVERIFY(config.clear_scan_history());
        QVERIFY(!QFileInfo::exists(config.history_file));
        // The totals live apart from the history, so they survive both the cap of 100 and the
        // clearing: 101 scans, and 0 + 1 + ... + 100 = 5050 files.
        const json stats = config.get_statistics();
        QCOMPARE(stats["total_scans"], json(101));
        QCOMPARE(stats["total_files_scanned"], json(5050));
        QCOMPARE(stats["total_threats_found"], json(101));
        QCOMPARE(stats["last_scan_type"], json("quick"));
        QCOMPARE(stats["last_scan_date"], json("2026-01-01T10:00:40"));
        QCOMPARE(stats.size(), size_t(7));

        // A second Config sees only what reached the disk, which proves that the totals were saved
        // and not just held in memory.
        Config reread;
        QCOMPARE(reread.get_statistics()["total_scans"], json(101));
        QCOMPARE(reread.get_scan_history().size(), size_t(0));
    }

    void counts_written_as_floats_keep_their_value_data()
    {
        QTest::addColumn<QByteArray>("stored");  // JSON text of total_threats_found
        QTest::addColumn<long long>("after");  // after one scan with 2 threats
        QTest::newRow("integer") << QByteArray("12") << 14LL;
        QTest::newRow("12.0") << QByteArray("12.0") << 14LL;
        QTest::newRow("1e6") << QByteArray("1e6") << 1000002LL;
        // 1e300 does not fit in a long long, so it is read as the maximum, and adding 2 threats
        // must stay there instead of overflowing.
        QTest::newRow("huge float stays at the limit") << QByteArray("1e300") << std::numeric_limits<long long>::max();
        // A fraction is not truncated: 2.5 counts as 0, giving 0 + 2 = 2, where truncation would
        // give 4.
        QTest::newRow("fraction counts as 0") << QByteArray("2.5") << 2LL;
        QTest::newRow("text counts as 0") << QByteArray("\"12\"") << 2LL;
    }

    void counts_written_as_floats_keep_their_value()
    {
        QFETCH(QByteArray, stored);
        QFETCH(long long, after);
        TestHome home;
        // The row's text is pasted in as raw JSON, so the number form reaches the parser
        // unchanged. The stored 3.0 scans become 4 after the one scan below.
        test::write_file(home.data_dir() + QStringLiteral("/config.json"),
            "{\"total_threats_found\": " + stored + ", \"total_scans\": 3.0, \"max_file_size_mb\": 250.0}");
        Config config;
        QCOMPARE(config.get_int("max_file_size_mb", 100), 250);
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 1, 2, 3));
        QCOMPARE(config.get_statistics()["total_threats_found"], json(after));
        QCOMPARE(config.get_statistics()["total_scans"], json(4));
    }

    void exclusions_write_only_on_change()
    {
        TestHome home;
        Config config;
        QVERIFY(config.add_exclusion(QStringLiteral("/data")));
        QVERIFY(config.add_exclusion(QStringLiteral("/media")));
        // With the file gone, any write would recreate it. Adding a duplicate or removing an
        // absent path must succeed without doing so.
        QFile::remove(config.config_file);
        QVERIFY(config.add_exclusion(QStringLiteral("/data")));
        QVERIFY(config.remove_exclusion(QStringLiteral("/absent")));
        QVERIFY2(!QFileInfo::exists(config.config_file), "no-op exclusion changes must not write");
        QVERIFY(config.remove_exclusion(QStringLiteral("/data")));
        QCOMPARE(config.get_exclusions(), QStringList { QStringLiteral("/media") });
    }

    void failed_write_is_reported_and_memory_kept()
    {
        TestHome home;
        Config config;
        // A directory where the file should be: the rename fails, also for root.
        QVERIFY(QDir().mkpath(config.config_file));
        const WriteStatus st = config.set("language", "it");
        QVERIFY(!st.ok);
        QVERIFY(st.error.contains(config.config_file));
        // A failed save does not roll back: the new value stays in use for this Config although
        // the disk never received it.
        QCOMPARE(config.get("language"), json("it"));

        QVERIFY(QDir().mkpath(config.history_file));
        const WriteStatus hist = config.add_scan_history(QStringLiteral("quick"), 1, 0, 1);
        QVERIFY(!hist.ok);
        // Memory keeps changes even when saving fails, as seen above, so a total of 0 shows that
        // the history is written first and a failure there stops before the counting.
        QCOMPARE(config.get_statistics()["total_scans"], json(0));  // statistics untouched
    }

    void quarantine_info_lists_every_entry()
    {
        TestHome home;
        Config config;
        tolvane::test::write_file(config.quarantine_dir + QStringLiteral("/a.exe.quarantine"), "x");
        tolvane::test::write_file(config.quarantine_dir + QStringLiteral("/a.exe.quarantine.meta"), "/a.exe");
        tolvane::test::write_file(config.quarantine_dir + QStringLiteral("/.hidden"), "");
        const QuarantineInfo info = config.get_quarantine_info();
        // Counts directory entries, not quarantined items: the ".meta" companion and the hidden
        // file are included.
        QCOMPARE(info.count, 3);
        QCOMPARE(info.path, config.quarantine_dir);
        QVERIFY(info.files.contains(QStringLiteral(".hidden")));
    }

    void timestamps_round_trip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::newRow("micro") << "2026-12-20T22:23:41.123456" << true;
        QTest::newRow("whole") << "2026-12-20T22:23:41" << true;
        // Stamps carry no time zone, so an offset or a "Z" is rejected rather than converted or
        // dropped.
        QTest::newRow("offset") << "2026-12-20T22:23:41+01:00" << false;
        QTest::newRow("zulu") << "2026-12-20T22:23:41Z" << false;
        QTest::newRow("garbage") << "yesterday" << false;
        // The pattern is right but the date does not exist; it must fail and not roll over into
        // March.
        QTest::newRow("bad day") << "2026-02-30T10:00:00" << false;
    }

    void timestamps_round_trip()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        const auto t = parse_iso(text);
        QCOMPARE(t.has_value(), readable);
        // Guards the dereference of an empty optional. The text must come back exactly, with six
        // fraction digits or none for whole seconds.
        if (readable)
            QCOMPARE(format_iso(*t), text);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include has to follow because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
