// What a scan could not look at in full, as the scan page, its notification and
// History show it, through the real engine.
#include "i18n/i18n.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/scan_texts.h"
#include "utils/config.h"

#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::test;

namespace {
// Upper bound for each wait on a real scan, in milliseconds (two minutes). The waits return as
// soon as the scan ends, so the full time is spent only when a scan hangs.
constexpr int kScanTimeoutMs = 120000;
}  // namespace

// The first test drives a real scan through the main window and reads the widgets, the
// notification and the history. The second is table-driven and calls scan_result_message directly
// with a hand-built outcome, so endings that are hard to provoke, such as a stop after a failed
// root, need no engine.
class TestScanResults : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row.
    void init() { start_widget_test(); }

    void not_fully_scanned_files_are_shown_counted_and_recorded()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        // Declared first so that it outlives the config and the window, which are destroyed before
        // it.
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString target = home.make_dir(QStringLiteral("target"));
        write_file(target + QStringLiteral("/notes.txt"), "plain");
        write_eicar(target + QStringLiteral("/found.com"));
        // Over a 1 MB limit: looked at in part only, whatever it holds. Its name holds a
        // direction override, which the row shows instead of obeying.
        const QString large
            = write_file(target + QStringLiteral("/large\u202Eexe.bin"), QByteArray(2 * 1024 * 1024, 'x'));
        Config config;
        // The limit is set before the window is built and the scan starts. At 1 MB the file of 2 *
        // 1024 * 1024 = 2097152 bytes is over it, while the two small files stay under.
        QVERIFY(config.set("max_file_size_mb", 1));
        MainWindow w(config);
        open_pages(w, { MainWindow::HistoryPage });
        // Connected before the scan starts, because a spy records only what is emitted after its
        // construction.
        QSignalSpy notified(&w, &MainWindow::notification_shown);

        w.start_custom_scan_paths({ target });
        // The macro keeps the event loop turning while it waits. It relies on is_scan_running()
        // being true once the start call returns; otherwise the wait would end at once and the
        // checks below would read an unfinished page.
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);

        // A row of its own with the reason, apart from the threats, and never moved.
        QCOMPARE(ui(w).scan.scan_threats_list->count(), 1);
        QCOMPARE(ui(w).scan.scan_unscanned_list->count(), 1);
        // isVisibleTo asks whether the list would show if the window did, so the check does not
        // depend on the window being on screen.
        QVERIFY(ui(w).scan.scan_unscanned_list->isVisibleTo(&w));
        // The expected row has U+FFFD where the file name has U+202E, while the path on disk keeps
        // the original character.
        QCOMPARE(ui(w).scan.scan_unscanned_list->item(0)->text(),
            t(QStringLiteral("scan_not_fully_scanned_row"),
                { { QStringLiteral("file"), QString(large).replace(QChar(0x202E), QChar::ReplacementCharacter) },
                    { QStringLiteral("reason"), t(QStringLiteral("scan_unscanned_too_large")) } }));
        QVERIFY(QFileInfo::exists(large));
        QCOMPARE(ui(w).scan.unscanned_label->text(), count_text("scan_not_fully_scanned", 1));

        // The result says so: not "clean", not plain "complete".
        const QString summary = t(QStringLiteral("scan_complete_not_fully_scanned"),
            { { QStringLiteral("count"), 3 }, { QStringLiteral("threats"), 1 }, { QStringLiteral("unscanned"), 1 } });
        // Three files were written, so the summary carries count 3, with 1 threat and 1 file not
        // fully scanned. The large file is part of the 3, not an addition to it.
        QCOMPARE(ui(w).scan.current_file_label->text(), summary);
        // Which engine scanned: the resident one, started for the scan, where it is installed.
        const bool resident = !QStandardPaths::findExecutable(
            QStringLiteral("clamd"), { QFileInfo(real_clamscan()).absolutePath() + QStringLiteral("/../sbin") })
                                   .isEmpty();
        // The expected engine is worked out from the disk: clamd is looked for only in the sbin
        // directory beside clamscan's own, not along PATH.
        QCOMPARE(ui(w).scan.current_file_label->toolTip(),
            t(resident ? QStringLiteral("scan_engine_resident") : QStringLiteral("scan_engine_clamscan")));
        QCOMPARE(notified.count(), 1);
        // Argument 1 of the signal is the message text, which must equal the page's summary word
        // for word.
        QCOMPARE(notified[0][1].toString(), summary);

        // Wrapping the expected values in json gives QCOMPARE the same type on both sides.
        const json history = config.get_scan_history();
        QCOMPARE(history[0]["not_fully_scanned"], json(1));
        QCOMPARE(history[0]["end"], json("complete"));
        QCOMPARE(ui(w).history.history_table->item(0, 2)->text(),
            t(QStringLiteral("history_files_not_fully_scanned"),
                { { QStringLiteral("count"), QStringLiteral("3") }, { QStringLiteral("unscanned"), 1 } }));

        // The next scan starts from nothing.
        write_file(large, "small now");
        // The large file now holds 9 bytes, well under the limit, so the same folder should yield
        // no partly scanned file.
        w.start_custom_scan_paths({ target });
        // Checked before the event loop runs again, so the old tooltip has to be cleared within
        // the start call itself.
        QVERIFY2(ui(w).scan.current_file_label->toolTip().isEmpty(),
            "the last scan's engine is told while the next one runs");
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        QCOMPARE(ui(w).scan.scan_unscanned_list->count(), 0);
        QVERIFY(!ui(w).scan.scan_unscanned_list->isVisibleTo(&w));
        QCOMPARE(ui(w).scan.unscanned_label->text(), count_text("scan_not_fully_scanned", 0));
    }

    void result_message_follows_how_the_scan_ended_data()
    {
        // The ending travels as a plain int, which needs no metatype declaration for the enum; the
        // test casts it back.
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("threats");
        QTest::addColumn<int>("unscanned");
        QTest::addColumn<bool>("failed_root");
        QTest::addColumn<QString>("title_key");
        QTest::addColumn<QString>("text_key");
        QTest::addColumn<bool>("warning");
        using End = ScanOutcome::End;
        QTest::newRow("clean") << int(End::Complete) << 0 << 0 << false << "scan_complete"
                               << "scan_no_threats" << false;
        QTest::newRow("threats") << int(End::Complete) << 2 << 0 << false << "scan_complete"
                                 << "scan_threats_found" << true;
        QTest::newRow("not fully scanned") << int(End::Complete) << 0 << 1 << false << "scan_complete"
                                           << "scan_complete_not_fully_scanned" << false;
        QTest::newRow("a root failed") << int(End::Failed) << 0 << 0 << true << "scan_completed_with_errors"
                                       << "scan_completed_with_errors_summary" << true;
        // A failed root outranks threats in both title and text: with 1 threat the message still
        // opens with the error summary.
        QTest::newRow("a root failed, threats elsewhere")
            << int(End::Failed) << 1 << 1 << true << "scan_completed_with_errors"
            << "scan_completed_with_errors_summary" << true;
        QTest::newRow("stopped") << int(End::Stopped) << 0 << 0 << false << "scan_stopped"
                                 << "scan_stopped_summary" << false;
        // The failed root leaves the stopped title and text as they are and changes just the
        // warning flag, compared with the row above.
        QTest::newRow("stopped after a root failed") << int(End::Stopped) << 0 << 0 << true << "scan_stopped"
                                                     << "scan_stopped_summary" << true;
    }

    void result_message_follows_how_the_scan_ended()
    {
        QFETCH(int, end);
        QFETCH(int, threats);
        QFETCH(int, unscanned);
        QFETCH(bool, failed_root);
        QFETCH(QString, title_key);
        QFETCH(QString, text_key);
        QFETCH(bool, warning);
        ScanOutcome outcome;
        outcome.end = ScanOutcome::End(end);
        // Seven differs from every threat and unscanned number in the table, so a message that
        // mixes up its counts fails.
        outcome.files_scanned = 7;
        outcome.threats_found = threats;
        const FailedRoot gone { QStringLiteral("/nonexistent"), ScanError::PathMissing, QString(), 0 };
        if (failed_root)
            outcome.failed_roots = { gone };

        const ScanResultMessage message = scan_result_message(outcome, unscanned);

        QCOMPARE(message.box_title, t(title_key));
        // Only the plain "scan_complete" title has a separate notification wording; the other
        // endings use one title for both.
        if (title_key == QStringLiteral("scan_complete"))
            QCOMPARE(message.notification_title, t(QStringLiteral("notification_scan_complete_title")));
        else
            QCOMPARE(message.notification_title, message.box_title);
        // "Threats found: {count}" counts threats; the summaries count files.
        const int count = text_key == QStringLiteral("scan_threats_found") ? threats : 7;
        const QString head = t(text_key,
            { { QStringLiteral("count"), count }, { QStringLiteral("threats"), threats },
                { QStringLiteral("unscanned"), unscanned } });
        // A prefix check, since failed locations may follow. For the "threats" row the head is
        // built with count 2, not 7.
        QVERIFY2(message.text.startsWith(head), qPrintable(message.text));
        // The failed locations in the same message, not in a second one.
        const QString failed_part
            = t(QStringLiteral("scan_some_paths_failed")) + QLatin1Char('\n') + failed_root_text(gone);
        // Compared with the flag, so the check works both ways: the part must be there when a root
        // failed and absent otherwise.
        QCOMPARE(message.text.contains(failed_part), failed_root);
        if (!failed_root)
            QCOMPARE(message.text, head);
        // Of all the rows, just "clean" may say that no threats were found.
        QCOMPARE(message.text.contains(t(QStringLiteral("scan_no_threats"))), text_key == "scan_no_threats");
        QCOMPARE(message.warning, warning);
        // The page's state line never calls an incomplete scan complete.
        QCOMPARE(message.state == t(QStringLiteral("scan_complete")),
            end == int(ScanOutcome::End::Complete) && unscanned == 0 && !failed_root);
    }
};

// Creates a QApplication, which the widgets of the first test need.
QTEST_MAIN(TestScanResults)
#include "test_scan_results.moc"
