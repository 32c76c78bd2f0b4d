// The program's own data files, damaged: what cannot be read is kept aside as it was
// before anything is written, the user is told where, and the program goes on with
// what it could read.
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QDir>
#include <QPushButton>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Upper bound in milliseconds for a scan with the real engine. The wait ends as soon as the scan
// does, so only a scan that hangs costs the full 120 seconds.
constexpr int kTimeoutMs = 120000;

// JSON written with single quotes, so the rows stay readable without escapes.
QByteArray J(const char *text)
{
    // Every single quote is replaced, so {'id': 5} becomes {"id": 5}; a value with an apostrophe
    // in it would come out as broken JSON.
    return QByteArray(text).replace('\'', '"');
}

// A complete object without brackets: the rows join copies into an array, cut that array short, or
// use the bare object as a file of the wrong type.
const QByteArray kRecord = J("{'date': '2026-01-01T10:00:00', 'type': 'quick', 'files_scanned': 7, "
                             "'threats_found': 0, 'duration_seconds': 1, 'paths': []}");
const QByteArray kSchedule
    = J("{'id': 'aa11bb22', 'name': 'Nightly', 'scan_type': 'quick', 'frequency': 'daily', 'time': '03:00'}");

}  // namespace

class TestDataFiles : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }

    // The still_read text selects the checks in the test below and is compared word for word; a
    // spelling that matches no branch would leave what was read unchecked.
    void damaged_files_are_kept_and_told_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("kept");  // moved aside as unreadable
        QTest::addColumn<QString>("still_read");  // what the program goes on with

        // The cut falls inside the language value, after two complete members. minimize_to_tray is
        // true by default, so reading false proves that it came from the file.
        QTest::newRow("config.json truncated")
            << "config.json" << J("{'minimize_to_tray': false, 'scan_archives': false, 'language': 'e") << true
            << "members before the damage";
        QTest::newRow("config.json of the wrong type")
            << "config.json" << QByteArray("[false, false]") << true << "defaults";
        QTest::newRow("config.json of NUL bytes") << "config.json" << QByteArray(512, '\0') << true << "defaults";
        // The length is given because the bytes contain NUL: without it the array would end before
        // the first one, with three bytes instead of six.
        QTest::newRow("config.json in UTF-16")
            << "config.json" << QByteArray("\xff\xfe{\0}\0", 6) << true << "defaults";
        // The only row that expects no copy and no warning: a mark in front of sound JSON does not
        // count as damage.
        QTest::newRow("config.json with a UTF-8 byte order mark")
            << "config.json" << QByteArray("\xef\xbb\xbf") + J("{'minimize_to_tray': false, 'scan_archives': false}")
            << false << "members before the damage";
        QTest::newRow("scan_history.json truncated")
            << "scan_history.json"
            << "[" + kRecord + ", " + kRecord + ", {'date': '2026" << true << "two records";
        QTest::newRow("scan_history.json of the wrong type") << "scan_history.json" << kRecord << true << "no records";
        // The array is complete and both records are read, yet the 64 bytes after it still make
        // the file count as damaged.
        QTest::newRow("scan_history.json with NUL bytes after it")
            << "scan_history.json"
            << "[" + kRecord + ", " + kRecord + "]" + QByteArray(64, '\0') << true << "two records";
        QTest::newRow("schedules.json truncated") << "schedules.json"
                                                  << "[" + kSchedule + ", {'id': " << true << "one schedule";
        // This is valid JSON, but 5 is no schedule: the file is kept aside although the good
        // record before it is used.
        QTest::newRow("schedules.json with a record of the wrong type")
            << "schedules.json"
            << "[" + kSchedule + ", 5]" << true << "one schedule";
    }

    void damaged_files_are_kept_and_told()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);
        QFETCH(QString, still_read);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        // The damage has to be on disk before Config and MainWindow are constructed, since the
        // checks below look at what they took from it.
        const QString path = write_file(home.data_dir() + QLatin1Char('/') + file, content);
        const QString folder = home.make_dir(QStringLiteral("Documents"));
        write_file(folder + QStringLiteral("/letter.txt"), "nothing to find here");

        Config config;
        MainWindow w(config);
        w.show();  // told once the window is up

        // What could be read still counts.
        if (still_read == QLatin1String("members before the damage")) {
            QCOMPARE(config.get(settings::minimize_to_tray), false);
            QCOMPARE(config.get(settings::scan_archives), false);
        } else if (still_read == QLatin1String("defaults")) {
            QCOMPARE(config.get(settings::minimize_to_tray), true);
        } else if (still_read == QLatin1String("two records") || still_read == QLatin1String("no records")) {
            QCOMPARE(config.get_scan_history(100).size(), size_t(still_read == QLatin1String("two records") ? 2 : 0));
        } else if (still_read == QLatin1String("one schedule")) {
            QCOMPARE(ui(w).parts.scheduler->get_schedules().size(), size_t(1));
            QCOMPARE(ui(w).parts.scheduler->get_schedules()[0].name, QStringLiteral("Nightly"));
        }

        const QStringList copies = kept_copies(path);
        if (kept) {
            QCOMPARE(copies.size(), 1);
            // Waits because the box appears only after the window is up; first() below relies on
            // this check having found one.
            QTRY_COMPARE(boxes(QMessageBox::Warning).size(), 1);
            const MessageBox::Shown box = boxes(QMessageBox::Warning).first();
            QCOMPARE(box.title, t(QStringLiteral("data_file_unreadable_title")));
            QCOMPARE(box.text,
                t(QStringLiteral("data_file_kept_aside"),
                    { { QStringLiteral("file"), path }, { QStringLiteral("kept"), copies.first() } }));
        } else {
            QVERIFY(copies.isEmpty());
            // Gives a late box 50 ms to appear, so that the check for none means something.
            QTest::qWait(50);
            QVERIFY(boxes(QMessageBox::Warning).isEmpty());
        }

        // One scan is recorded: the history and the settings are written, the schedules
        // too (a scheduled run moves on); the kept bytes are still the file's own.
        w.start_custom_scan_paths({ folder });
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kTimeoutMs);
        WriteStatus saved;
        ui(w).parts.scheduler->add_schedule(QStringLiteral("Weekly"), ScanType::QUICK, ScanFrequency::WEEKLY,
            QStringLiteral("04:00"), 1, {}, {}, &saved);
        QVERIFY(saved);
        // The scan adds one record to those that were read: 2 + 1 = 3 for the two-record rows, and
        // 0 + 1 = 1 for the rest.
        QCOMPARE(config.get_scan_history(100).size(), size_t(still_read == QLatin1String("two records") ? 3 : 1));
        if (kept)
            QCOMPARE(read_all(copies.first()), content);
        // The same list as before the writes: saving over the path neither made a second copy nor
        // removed the first.
        QCOMPARE(kept_copies(path), copies);
        QVERIFY(read_json_file(path).is_structured());
    }
};

QTEST_MAIN(TestDataFiles)
#include "test_data_files.moc"
