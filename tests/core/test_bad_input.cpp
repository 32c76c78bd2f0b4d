// Bad input of every kind the program reads, one row each: damaged and wrong-typed
// JSON in each of its files, file names the engine and the store must survive, a
// quarantine entry name that points outside, and files of 100 MB. Each row says what
// the program must make of it; none may crash it or lose what it already holds.

#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace tolvane;
using tolvane::test::TestHome;

namespace {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Resident and peak memory of this process, in kB; the peak can be reset.
qint64 status_kb(const char *field)
{
    const QList<QByteArray> lines = read_all(QStringLiteral("/proc/self/status")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
void reset_peak_rss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// A JSON text of about `bytes` bytes made of `element` repeated, inside [ ] or { }.
QByteArray huge_json(qint64 bytes, bool object, const std::function<QByteArray(qint64)> &element)
{
    QByteArray out;
    out.reserve(bytes + 4096);
    out += object ? '{' : '[';
    for (qint64 i = 0; out.size() < bytes; ++i) {
        if (i)
            out += ',';
        out += element(i);
    }
    out += object ? '}' : ']';
    return out;
}

// JSON written with single quotes, so the rows stay readable without escapes.
QByteArray J(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

const QByteArray kSchedule
    = J("{'id': 'aa11bb22', 'name': 'n', 'scan_type': 'quick', 'frequency': 'daily', 'time': '03:00'}");

// Creates a file whose name is raw bytes (Qt cannot name bytes that are not UTF-8).
void write_raw_name(const QString &dir, const QByteArray &name, const QByteArray &content)
{
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY2(fd >= 0, path.constData());
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    ::close(fd);
}

QList<ScanEvent> drain(ScanRun run)
{
    QList<ScanEvent> events;
    while (auto e = run.next())
        events << *e;
    return events;
}

}  // namespace

class TestBadInput : public QObject {
    Q_OBJECT

    QString _original_translations;

private slots:
    void initTestCase() { _original_translations = I18n::instance().translations_dir(); }
    void cleanupTestCase()
    {
        I18n::instance().set_translations_dir(_original_translations);
        set_language(QStringLiteral("en"));
    }

    void bad_input_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expect");

        // config.json: anything but an object means the defaults, but members read in full
        // before damage count; members of the wrong type read as their fallback; later
        // saves still work, and what could not be read is kept aside as it was.
        QTest::newRow("config: truncated") << "config" << QByteArray(J("{'language': 'de', ")) << "language de";
        QTest::newRow("config: cut inside a list")
            << "config" << QByteArray(J("{'language': 'de', 'excluded_paths': ['/a', ")) << "language de";
        QTest::newRow("config: NUL bytes after a member")
            << "config" << QByteArray(J("{'language': 'de', ")) + QByteArray(32, '\0') << "language de";
        QTest::newRow("config: array") << "config" << QByteArray("[1, 2]") << "defaults";
        QTest::newRow("config: not UTF-8") << "config" << QByteArray("{\"language\": \"\xff\xfe\"}") << "defaults";
        QTest::newRow("config: lone surrogate") << "config" << QByteArray(J("{'language': '\\ud800'}")) << "defaults";
        QTest::newRow("config: byte order mark")
            << "config" << QByteArray("\xef\xbb\xbf{\"language\": \"de\"}") << "language de";
        QTest::newRow("config: wrong types")
            << "config"
            << QByteArray(J("{'minimize_to_tray': 'yes', 'excluded_paths': '/x', 'update_interval_hours': '24', "
                            "'language': 5, 'total_scans': 'many', 'last_scan_date': []}"))
            << "fallbacks";
        QTest::newRow("config: nested 100000 deep")
            << "config" << QByteArray("{\"extra\": " + nested(100000) + "}") << "defaults";

        // scan_history.json: anything but an array is an empty history; entries are taken
        // as stored and the next scan still goes in front.
        QTest::newRow("history: object") << "history" << QByteArray(J("{'date': 'x'}")) << "empty";
        QTest::newRow("history: truncated") << "history" << QByteArray(J("[{'date': '2026-01-01T00:00:00'")) << "empty";
        QTest::newRow("history: truncated after two records")
            << "history" << QByteArray(J("[{'date': 'a'}, {'date': 'b', 'paths': []}, {'date': 'c', 'paths': ["))
            << "kept 2";
        QTest::newRow("history: wrong-typed entries")
            << "history" << QByteArray(J("[1, 'x', null, {'date': 5, 'paths': 'p', 'files_scanned': 'lots'}]"))
            << "kept 4";
        QTest::newRow("history: nested 100000 deep") << "history" << QByteArray("[" + nested(100000) + "]") << "empty";

        // schedules.json: strict; wrong types load, show, never fire, and survive a rewrite.
        QTest::newRow("schedules: truncated") << "schedules" << QByteArray("[{\"id\": ") << "empty";
        QTest::newRow("schedules: not objects") << "schedules" << QByteArray("[1, 2]") << "empty";
        QTest::newRow("schedules: unknown member")
            << "schedules"
            << QByteArray(J("[{'id': 'a', 'name': 'n', 'scan_type': 'quick', 'frequency': 'daily', 'time': '03:00', "
                            "'hourly': true}]"))
            << "empty";
        QTest::newRow("schedules: wrong types")
            << "schedules"
            << QByteArray(J("[{'id': 7, 'name': [], 'scan_type': 'quick', 'frequency': 'daily', 'time': 300, "
                            "'enabled': 'yes', 'day_of_week': 'mon'}]"))
            << "never runs";
        QTest::newRow("schedules: nested 100000 deep")
            << "schedules"
            << QByteArray(J("[{'id': 'a', 'name': 'n', 'scan_type': 'quick', 'frequency': 'daily', 'time': '03:00', "
                            "'custom_paths': ")
                   + nested(100000) + "}]")
            << "empty";

        // A translation file: a failed load shows keys, never a crash; texts that are not
        // strings show as their key; a broken placeholder leaves the text as it is.
        QTest::newRow("translation: truncated")
            << "translation" << QByteArray("{\"history_title\": \"Verlauf") << "keys";
        QTest::newRow("translation: array") << "translation" << QByteArray(J("['history_title']")) << "keys";
        QTest::newRow("translation: wrong types")
            << "translation" << QByteArray(J("{'history_title': 5, 'nav_scan': 'Prüfen', 'scan_title': null}"))
            << "nav_scan only";
        QTest::newRow("translation: nested 100000 deep")
            << "translation" << QByteArray(J("{'nav_scan': 'Prüfen', 'deep': ") + nested(100000) + "}")
            << "nav_scan only";
        QTest::newRow("translation: broken placeholders")
            << "translation" << QByteArray(J("{'scan_files_scanned': 'Dateien: {count', 'nav_scan': '{}{{'}"))
            << "unsubstituted";

        // File names, scanned by the real engine with the test signature database.
        QTest::newRow("name: not UTF-8") << "name" << QByteArray("bad-\xff\xfe-name.com") << "found";
        QTest::newRow("name: HTML") << "name" << QByteArray("<b>bold<i><img src=x onerror=alert(1)>&amp;.com")
                                    << "found";
        QTest::newRow("name: leading dash") << "name" << QByteArray("-r.com") << "found";
        QTest::newRow("name: an option of the engine") << "name" << QByteArray("--remove=yes") << "found";
        QTest::newRow("name: given as a relative path starting with --")
            << "relative name" << QByteArray("--remove=yes") << "found";

        QTest::newRow("quarantine: entry name with ../")
            << "quarantine" << QByteArray("../../outside.quarantine") << "refused";
        QTest::newRow("quarantine: entry name with ..\\")
            << "quarantine" << QByteArray("..\\outside.quarantine") << "refused";

        // 100 MB of JSON of each kind (made in the row; the input is the size in MB): read
        // without exhausting memory or holding up start-up. The store's files are refused
        // whole beyond 16 MB or 10,000 members in one object (file order makes each
        // member's insertion linear), translation files beyond 2 MB.
        QTest::newRow("huge config.json") << "huge config" << QByteArray("100") << "refused";
        QTest::newRow("config.json of 700,000 tiny members") << "huge config" << QByteArray("6") << "refused";
        QTest::newRow("huge scan_history.json") << "huge history" << QByteArray("100") << "refused";
        QTest::newRow("scan_history.json of 15 MB") << "huge history" << QByteArray("15") << "loaded";
        QTest::newRow("huge schedules.json") << "huge schedules" << QByteArray("100") << "refused";
        QTest::newRow("huge translation file") << "huge translation" << QByteArray("100") << "refused";
        QTest::newRow("translation file of 2 MB") << "huge translation" << QByteArray("2") << "refused";
        QTest::newRow("translation file of 1 MB") << "huge translation" << QByteArray("1") << "loaded";
    }

    void bad_input()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, input);
        QFETCH(QString, expect);
        TestHome home;
        const QString data = home.data_dir();
        QDir().mkpath(data);

        if (target == QLatin1String("config")) {
            test::write_file(data + QStringLiteral("/config.json"), input);
            Config config;
            QCOMPARE(test::bytes_kept(config.config_file), input);  // loading never loses bytes
            if (expect == QLatin1String("defaults"))
                QCOMPARE(config.get("language"), json("auto"));
            if (expect == QLatin1String("language de"))
                QCOMPARE(config.get("language"), json("de"));
            if (expect == QLatin1String("fallbacks")) {
                QCOMPARE(config.get_bool("minimize_to_tray", true), true);
                QCOMPARE(config.get_int("update_interval_hours", 24), 24);
                QCOMPARE(config.get_string("language", QStringLiteral("auto")), QStringLiteral("auto"));
                QVERIFY(config.get_exclusions().isEmpty());
            }
            QVERIFY(config.add_exclusion(QStringLiteral("/srv")));
            QVERIFY(config.add_scan_history(QStringLiteral("quick"), 3, 0, 1));
            QCOMPARE(config.get_exclusions(), QStringList { QStringLiteral("/srv") });
            QCOMPARE(config.get_statistics()["total_scans"], json(1));  // "many" counted as none
            QVERIFY(read_json_file(config.config_file).is_object());
        } else if (target == QLatin1String("history")) {
            test::write_file(data + QStringLiteral("/scan_history.json"), input);
            Config config;
            const size_t kept = expect.startsWith(QLatin1String("kept")) ? expect.section(' ', 1).toUInt() : 0;
            QCOMPARE(config.get_scan_history(1000).size(), kept);
            QVERIFY(config.add_scan_history(QStringLiteral("quick"), 3, 0, 1));
            const json saved = read_json_file(config.history_file);
            QVERIFY(saved.is_array());
            QCOMPARE(saved.size(), kept + 1);
            QCOMPARE(saved[0]["files_scanned"], json(3));
        } else if (target == QLatin1String("schedules")) {
            test::write_file(data + QStringLiteral("/schedules.json"), input);
            ScanScheduler scheduler(data);
            QCOMPARE(test::bytes_kept(scheduler.schedule_file), input);
            const auto list = scheduler.get_schedules();
            if (expect == QLatin1String("empty")) {
                QVERIFY(list.empty());
            } else {
                QCOMPARE(list.size(), size_t(1));
                QVERIFY(!list[0].next_run);
                QVERIFY(!scheduler.get_next_scheduled_scan());
                // A rewrite keeps what it could not read, and the record still never runs.
                WriteStatus st;
                scheduler.add_schedule(QStringLiteral("ok"), ScanType::QUICK, ScanFrequency::DAILY,
                    QStringLiteral("03:00"), {}, {}, {}, &st);
                QVERIFY(st);
                ScanScheduler reloaded(data);
                QCOMPARE(reloaded.get_schedules().size(), size_t(2));
                QVERIFY(!reloaded.get_schedules()[0].next_run);
                QVERIFY(reloaded.get_schedules()[1].next_run);
            }
        } else if (target == QLatin1String("translation")) {
            QTemporaryDir dir;
            test::write_file(dir.filePath(QStringLiteral("de.json")), input);
            test::write_file(dir.filePath(QStringLiteral("en.json")), J("{'nav_scan': 'Scan'}"));
            I18n::instance().set_translations_dir(dir.path());
            QVERIFY(set_language(QStringLiteral("en")));
            const bool loaded = set_language(QStringLiteral("de"));
            QCOMPARE(loaded, expect != QLatin1String("keys"));
            QCOMPARE(get_current_language(), loaded ? QStringLiteral("de") : QStringLiteral("en"));
            if (expect == QLatin1String("keys"))
                QCOMPARE(t(QStringLiteral("nav_scan")), QStringLiteral("nav_scan"));
            if (expect == QLatin1String("nav_scan only")) {
                QCOMPARE(t(QStringLiteral("nav_scan")), QStringLiteral("Prüfen"));
                QCOMPARE(t(QStringLiteral("history_title")), QStringLiteral("history_title"));
                QCOMPARE(t(QStringLiteral("scan_title")), QStringLiteral("scan_title"));
            }
            if (expect == QLatin1String("unsubstituted")) {
                QCOMPARE(t(QStringLiteral("scan_files_scanned"), { { QStringLiteral("count"), 3 } }),
                    QStringLiteral("Dateien: {count"));
                QCOMPARE(t(QStringLiteral("nav_scan"), { { QStringLiteral("count"), 3 } }), QStringLiteral("{}{{"));
            }
            I18n::instance().set_translations_dir(_original_translations);
            set_language(QStringLiteral("en"));
        } else if (target == QLatin1String("name") || target == QLatin1String("relative name")) {
            if (test::real_clamscan().isEmpty())
                QSKIP("clamscan is not installed");
            test::make_test_database(data + QStringLiteral("/clamav_db"));
            Config config;
            ClamAVScanner scanner(config);
            const QString folder = home.make_dir(QStringLiteral("scan me"));
            write_raw_name(folder, input, test::eicar_bytes());
            const QString shown = QString::fromUtf8(input);  // what the program can know of the name
            QList<ScanEvent> events;
            if (target == QLatin1String("name")) {
                events = drain(scanner.scan(folder, ScanSettings::from_config(scanner.config)));
            } else {
                const QString cwd = QDir::currentPath();
                QDir::setCurrent(folder);
                events = drain(scanner.scan(shown, ScanSettings::from_config(scanner.config)));
                QDir::setCurrent(cwd);
            }
            QVERIFY(!events.isEmpty());
            QCOMPARE(events.last().status, ScanStatus::Complete);
            QList<ScanEvent> found;
            for (const ScanEvent &e : events) {
                if (e.status == ScanStatus::Infected)
                    found << e;
            }
            QCOMPARE(found.size(), 1);
            QVERIFY2(found[0].file.endsWith(shown), qPrintable(found[0].file));
            QCOMPARE(found[0].threat.value_or(QString()), QStringLiteral("Eicar-Test-Signature.UNOFFICIAL"));
            // The engine took the name as a name: it removed nothing and scanned it.
            const QByteArray raw = QFile::encodeName(folder) + '/' + input;
            QCOMPARE(::access(raw.constData(), F_OK), 0);
            QCOMPARE(events.last().files_scanned, 1);
            // The report carries the file's exact bytes, whatever the text shows.
            QCOMPARE(found[0].path.bytes(), raw);
            if (target == QLatin1String("name")) {
                // Acting on the text: Qt names files by UTF-8, so a name that is not
                // cannot be reached that way; that fails with a message and the file stays.
                const bool nameable = shown.toUtf8() == input;
                QCOMPARE(scanner.quarantine_file(found[0].file), nameable);
                QCOMPARE(::access(raw.constData(), F_OK) == 0, !nameable);
                // Acting on the bytes the report carries reaches it in every case.
                if (!nameable)
                    QVERIFY(scanner.quarantine_path(found[0].path));
                QVERIFY(::access(raw.constData(), F_OK) != 0);
            }
            ::unlink(raw.constData());  // Qt could not name it to clean up
        } else if (target == QLatin1String("quarantine")) {
            Config config;
            ClamAVScanner scanner(config);
            // What the name would reach if it were taken as a path.
            const QString outside = QDir::cleanPath(
                config.quarantine_dir + QLatin1Char('/') + QString::fromUtf8(input).replace('\\', '/'));
            test::write_file(outside, "not ours");
            QVERIFY(!scanner.restore_from_quarantine(QString::fromUtf8(input)));
            QVERIFY(!scanner.delete_from_quarantine(QString::fromUtf8(input)));
            QCOMPARE(read_all(outside), QByteArray("not ours"));
        } else if (target.startsWith(QLatin1String("huge"))) {
            const QString kind = target.section(' ', 1);
            const QString file = kind == QLatin1String("config") ? QStringLiteral("/config.json")
                : kind == QLatin1String("history")               ? QStringLiteral("/scan_history.json")
                : kind == QLatin1String("schedules")             ? QStringLiteral("/schedules.json")
                                                                 : QStringLiteral("/de.json");
            const qint64 kHuge = input.toLongLong() * 1024 * 1024;
            qint64 file_mb = 0;
            {
                const QByteArray text = kind == QLatin1String("config")
                    ? huge_json(kHuge, true,
                        [kHuge](qint64 i) {
                            if (kHuge < (50 << 20))
                                return "\"k" + QByteArray::number(i) + "\":0";
                            return "\"key" + QByteArray::number(i) + "\": \"" + QByteArray(40, 'v') + '"';
                        })
                    : kind == QLatin1String("history") ? huge_json(kHuge, false,
                          [](qint64 i) {
                              return J("{'date': '2026-01-01T00:00:00', 'type': 'quick', 'files_scanned': ")
                                  + QByteArray::number(i)
                                  + J(", 'threats_found': 0, 'duration_seconds': 1, 'paths': []}");
                          })
                    : kind == QLatin1String("schedules")
                    ? huge_json(kHuge, false, [](qint64) { return kSchedule; })
                    : huge_json(kHuge, true, [](qint64 i) {
                          return "\"key" + QByteArray::number(i) + "\": \"Text {count} " + QByteArray(30, 't') + '"';
                      });
                test::write_file(data + file, text);
                file_mb = text.size() >> 20;
            }
            reset_peak_rss();
            const qint64 base_kb = status_kb("VmRSS:");
            QElapsedTimer timer;
            timer.start();
            qint64 loaded = 0;
            if (kind == QLatin1String("config")) {
                Config config;
                loaded = qint64(config.get("key1").is_string() || config.get("k1").is_number());
                QCOMPARE(config.get("language"), json("auto"));
            } else if (kind == QLatin1String("history")) {
                Config config;
                loaded = qint64(config.get_scan_history(1 << 30).size());
                QVERIFY(config.add_scan_history(QStringLiteral("quick"), 1, 0, 1));
                QCOMPARE(read_json_file(config.history_file).size(), size_t(loaded ? 100 : 1));
            } else if (kind == QLatin1String("schedules")) {
                ScanScheduler scheduler(data);
                loaded = qint64(scheduler.get_schedules().size());
            } else {
                I18n::instance().set_translations_dir(data);
                QCOMPARE(set_language(QStringLiteral("de")), expect == QLatin1String("loaded"));
                loaded = t(QStringLiteral("key1")) == QStringLiteral("key1") ? 0 : 1;
                I18n::instance().set_translations_dir(_original_translations);
                set_language(QStringLiteral("en"));
            }
            const qint64 ms = timer.elapsed();
            const qint64 growth_mb = (status_kb("VmHWM:") - base_kb) >> 10;
            qInfo("%s: %lld MB read in %lld ms, peak memory growth %lld MB (%lld items)", qPrintable(target), file_mb,
                ms, growth_mb, loaded);
            QCOMPARE(loaded > 0, expect == QLatin1String("loaded"));
            // A refused data file of the store's is kept aside, not written over.
            if (kind != QLatin1String("translation"))
                QCOMPARE(test::kept_copies(data + file).size(), loaded > 0 ? 0 : 1);
            // Generous: the parsed form of small JSON values takes several times their text.
            QVERIFY2(growth_mb < 2048, qPrintable(QStringLiteral("%1 MB").arg(growth_mb)));
        } else {
            QFAIL("unknown target");
        }
    }
};

QTEST_GUILESS_MAIN(TestBadInput)
#include "test_bad_input.moc"
