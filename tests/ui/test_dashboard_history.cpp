// Dashboard (protection status, statistics, last-scan date) and history page.
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/page_parts.h"
#include "ui/protection_status.h"
#include "utils/config.h"

#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Reads the figure a dashboard card shows. The search goes through nested children by object name,
// so a card passed here must hold a QLabel named statNumber.
QString stat_value(QFrame *card)
{
    return card->findChild<QLabel *>(QStringLiteral("statNumber"))->text();
}

}  // namespace

// Each test creates its TestHome first, then the Config, then the window. Locals are destroyed in
// reverse, so the window goes before the Config it refers to, and the Config before the home its
// files lie in.
class TestDashboardHistory : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }
    // Runs after each data row, even one that ended early on a failed check, so the fixed clock of
    // last_scan_date cannot leak into the next test.
    void cleanup() { Clock::reset(); }

    // The rows keep the real-time setting and the running state apart, because only their
    // disagreement is a fault: setting off is still protected, setting on without a running
    // watcher is not. An update is offered only when the engine or its signatures are lacking, not
    // when real-time protection has stopped.
    void protection_status_data()
    {
        QTest::addColumn<bool>("engine");
        QTest::addColumn<QString>("database");  // "signatures", "empty", "other file"
        QTest::addColumn<bool>("realtime_setting");
        QTest::addColumn<bool>("realtime_running");
        QTest::addColumn<bool>("protected_");
        QTest::addColumn<QString>("reason_key");
        QTest::addColumn<bool>("offers_update");

        QTest::newRow("real-time off") << true << "signatures" << false << false << true << "" << false;
        QTest::newRow("real-time on and running") << true << "signatures" << true << true << true << "" << false;
        QTest::newRow("real-time on, not running")
            << true << "signatures" << true << false << false << "dashboard_realtime_not_running" << false;
        QTest::newRow("no engine") << false << "signatures" << false << false << false << "dashboard_engine_missing"
                                   << true;
        QTest::newRow("no signatures") << true << "empty" << false << false << false << "dashboard_no_signatures"
                                       << true;
        // The engine is handed the folder as soon as it holds anything, so a stray
        // file there is not a database.
        QTest::newRow("only a configuration file")
            << true << "other file" << false << false << false << "dashboard_no_signatures" << true;
    }

    // Prepares disk and search path first, then builds the window, changes the protection state
    // and compares the dashboard and status bar with the row. The order matters because the window
    // looks for engine and signatures in the surroundings it finds.
    void protection_status()
    {
        QFETCH(bool, engine);
        QFETCH(QString, database);
        QFETCH(bool, realtime_setting);
        QFETCH(bool, realtime_running);
        QFETCH(bool, protected_);
        QFETCH(QString, reason_key);
        QFETCH(bool, offers_update);
        const QString clamscan = real_clamscan();
        // Only rows that need the engine are skipped; the row without one still runs on a machine
        // that has no clamscan.
        if (engine && clamscan.isEmpty())
            QSKIP("clamscan is not installed");

        TestHome home;
        // The folder is made for each row, so "empty" means a folder that exists but holds
        // nothing, not a missing one.
        const QString db = home.make_dir(QStringLiteral(".config/Tolvane_Antivirus/clamav_db"));
        if (database == QStringLiteral("signatures"))
            make_test_database(db);
        else if (database == QStringLiteral("other file"))
            write_file(db + QStringLiteral("/freshclam.conf"), "DatabaseMirror example.org\n");
        const QString no_engine_dir = home.make_dir(QStringLiteral("empty-bin"));
        // The row without an engine gets an empty folder as its search path, so a clamscan
        // installed on the machine does not change the result.
        PathOverride path(engine ? QFileInfo(clamscan).absolutePath() : no_engine_dir, PathOverride::Only);

        Config config;
        MainWindowOptions options;
        // Another empty folder inside the test home, so the rows without signatures do not depend
        // on what the machine has installed.
        options.engine_database_dirs = QStringList { home.make_dir(QStringLiteral("engine-db")) };
        // The options are optional and must be given a value before the next line can reach into
        // them.
        options.realtime_options = RealtimeOptions {};
        options.realtime_options->use_resident_engine = false;
        MainWindow w(config, options);
        // The engine's version is asked for once the window is on the screen.
        w.show();
        // Starts the watcher directly instead of through the page's button, which leaves the
        // stored setting to be chosen separately below. A failed start ends the row here with its
        // log text, before it could look like a wrong dashboard.
        if (realtime_running) {
            home.make_dir(QStringLiteral("Downloads"));
            const RealtimeStartResult started = ui(w).parts.realtime->start();
            QVERIFY2(started.ok, qPrintable(started.log_text()));
        }
        // The setting is written straight to the store after the window was built, so the signal
        // is emitted by hand to make the dashboard read it again.
        QVERIFY(config.set("real_time_protection", realtime_setting));
        emit w.protection_changed();

        QCOMPARE(ui(w).dashboard.status_card->objectName(),
            protected_ ? QStringLiteral("statusCardGreen") : QStringLiteral("statusCardRed"));
        QCOMPARE(ui(w).dashboard.status_label->objectName(),
            protected_ ? QStringLiteral("protectedStatus") : QStringLiteral("atRiskStatus"));
        QCOMPARE(ui(w).dashboard.status_label->text(),
            t(protected_ ? QStringLiteral("status_protected") : QStringLiteral("status_at_risk")));
        // The description follows the running watcher, not the verdict: the "real-time off" row is
        // protected and still has an empty description.
        QCOMPARE(ui(w).dashboard.status_description_label->text(),
            realtime_running ? t(QStringLiteral("realtime_monitoring")) : QString());
        QCOMPARE(ui(w).dashboard.status_reason_label->text(), reason_key.isEmpty() ? QString() : t(reason_key));
        // isHidden() tells whether the button itself was hidden. isVisible() would also be false
        // when merely a parent is not on the screen, and so could not tell the two cases apart.
        QCOMPARE(ui(w).dashboard.status_update_btn->isHidden(), !offers_update);

        // The status bar tells the same story, with the engine's own version.
        const QString version = engine ? short_engine_version(ui(w).parts.scanner->get_version())
                                       : t(QStringLiteral("status_engine_not_found"));
        const QString status = protected_ ? QStringLiteral("✓ ") + t(QStringLiteral("status_protected"))
                                          : QStringLiteral("⚠ ") + t(QStringLiteral("status_at_risk"));
        // Polls for up to 15 seconds, because the version arrives some time after the window is
        // shown. The whole message is compared: mark, state, " | " and then the version or the
        // text for a missing engine.
        QTRY_COMPARE_WITH_TIMEOUT(w.statusBar()->currentMessage(), status + QStringLiteral(" | ") + version, 15000);
        ui(w).parts.realtime->stop();
    }

    // Follows the three cards from an empty store through two scans and two blocking counts. The
    // test changes the store directly, so each step needs scan_recorded before the cards can be
    // compared.
    void figures_follow_the_statistics()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        QCOMPARE(stat_value(ui(w).dashboard.last_scan_card), t(QStringLiteral("dashboard_never")));
        QCOMPARE(stat_value(ui(w).dashboard.threats_blocked_card), QStringLiteral("0"));
        QCOMPARE(stat_value(ui(w).dashboard.files_scanned_card), QStringLiteral("0"));

        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 120, 3, 10));
        QVERIFY(config.add_scan_history(QStringLiteral("full"), 5, 1, 10));
        emit w.scan_recorded();
        QCOMPARE(stat_value(ui(w).dashboard.last_scan_card), t(QStringLiteral("dashboard_today")));
        // Found is not blocked: only what was moved or deleted counts.
        QCOMPARE(stat_value(ui(w).dashboard.threats_blocked_card), QStringLiteral("0"));
        // The two scans add up: 120 + 5 = 125 files.
        QCOMPARE(stat_value(ui(w).dashboard.files_scanned_card), QStringLiteral("125"));
        QVERIFY(config.count_threats_blocked(3, false));
        // Both calls add to the same figure although their second argument differs: 3 + 1 = 4.
        QVERIFY(config.count_threats_blocked(1, true));
        emit w.scan_recorded();
        QCOMPARE(stat_value(ui(w).dashboard.threats_blocked_card), QStringLiteral("4"));
    }

    // Whole numbers are accepted even when written as floats, and values above the signed 64-bit
    // maximum are held at 9223372036854775807. A fraction is not rounded and text is not parsed:
    // 12.7 and "12" both give 0.
    void hand_edited_figures_show_what_the_store_counts_data()
    {
        QTest::addColumn<QByteArray>("stored");  // the JSON text in config.json
        QTest::addColumn<QString>("shown");
        QTest::newRow("huge float at the limit") << QByteArray("1e30") << QStringLiteral("9223372036854775807");
        QTest::newRow("whole-number float") << QByteArray("12.0") << QStringLiteral("12");
        QTest::newRow("beyond 64 bits") << QByteArray("18446744073709551615") << QStringLiteral("9223372036854775807");
        QTest::newRow("fraction") << QByteArray("12.7") << QStringLiteral("0");
        QTest::newRow("text") << QByteArray("\"12\"") << QStringLiteral("0");
        QTest::newRow("plain") << QByteArray("41") << QStringLiteral("41");
    }

    void hand_edited_figures_show_what_the_store_counts()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, shown);
        TestHome home;
        // Written before the Config is built, so it is loaded as an existing file. The value goes
        // in without added quotes, so its JSON type survives; the text row brings its own quotes.
        write_file(home.data_dir() + QStringLiteral("/config.json"),
            "{\"total_threats_found\": " + stored + ", \"total_threats_blocked\": " + stored
                + ", \"total_files_scanned\": " + stored + "}");
        Config config;
        MainWindow w(config);
        QCOMPARE(stat_value(ui(w).dashboard.threats_blocked_card), shown);
        QCOMPARE(stat_value(ui(w).dashboard.files_scanned_card), shown);
        // The next scan counts on from the same figure.
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 0, 0, 1));
        emit w.scan_recorded();
        QCOMPARE(stat_value(ui(w).dashboard.threats_blocked_card), shown);
        // Comparing the dumped JSON also checks the stored type: after a scan that adds 0 threats,
        // 12.0 must have become the integer 12, as a float would dump as "12.0".
        QCOMPARE(config.get_statistics()["total_threats_found"].dump(), shown.toStdString());
    }

    // All ages are measured from 2026-03-10T08:00:00, in full 24-hour periods and not calendar
    // days. 23 h 59 min is therefore "today" although the date is yesterday's, exactly 24 h gives
    // 1, and 50 h gives 2. A time in the future counts as today, while one with an offset is not
    // accepted as a date.
    void last_scan_date_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<QString>("expected");  // "never", "today" or a day count
        QTest::newRow("absent") << QString() << true << "never";
        // Differs from the row above in that an empty string is really stored; there the key is
        // never set.
        QTest::newRow("empty") << QString() << false << "never";
        QTest::newRow("not a date") << "last tuesday" << false << "never";
        QTest::newRow("with an offset") << "2026-03-09T08:00:00+02:00" << false << "never";
        QTest::newRow("23 h 59 min") << "2026-03-09T08:01:00" << false << "today";
        QTest::newRow("yesterday 23:00") << "2026-03-09T23:00:00.500" << false << "today";
        QTest::newRow("24 h") << "2026-03-09T08:00:00" << false << "1";
        QTest::newRow("50 h") << "2026-03-08T06:00:00.123456" << false << "2";
        QTest::newRow("ahead of the clock") << "2026-03-11T08:00:00" << false << "today";
    }

    void last_scan_date()
    {
        QFETCH(QString, stored);
        QFETCH(bool, absent);
        QFETCH(QString, expected);
        TestHome home;
        Config config;
        if (!absent)
            QVERIFY(config.set("last_scan_date", stored.toStdString()));
        // The clock must be fixed before the window is built, because the card is read right after
        // construction with no further refresh.
        Clock::set_override([] { return at(QStringLiteral("2026-03-10T08:00:00")); });
        MainWindow w(config);
        const QString shown = stat_value(ui(w).dashboard.last_scan_card);
        if (expected == QStringLiteral("never"))
            QCOMPARE(shown, t(QStringLiteral("dashboard_never")));
        else if (expected == QStringLiteral("today"))
            QCOMPARE(shown, t(QStringLiteral("dashboard_today")));
        else
            QCOMPARE(shown, t(QStringLiteral("dashboard_days_ago"), { { QStringLiteral("days"), expected.toInt() } }));
    }

    // Minutes never roll over into hours, and seconds keep two digits: 3725 = 62 * 60 + 5 gives
    // "62:05".
    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0:00";
        QTest::newRow("59") << qint64(59) << "0:59";
        QTest::newRow("60") << qint64(60) << "1:00";
        QTest::newRow("75") << qint64(75) << "1:15";
        QTest::newRow("3600") << qint64(3600) << "60:00";
        QTest::newRow("3725") << qint64(3725) << "62:05";
    }

    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(format_minutes_seconds(seconds), text);
    }

    // Seeds a history file, checks which rows and texts the page makes of it, then clears it
    // through the button. The file count of each entry is 1000 plus its index, so a row's text
    // reveals which entry it came from.
    void history_shows_newest_50()
    {
        TestHome home;
        // 60 entries, newest first, as the store keeps them.
        json entries = json::array();
        const qint64 durations[] = { 0, 59, 60, 3725 };
        for (int i = 0; i < 60; ++i) {
            // The first 29 entries (i up to 28) are dated the 28th and the rest the 27th, which
            // keeps the list newest first with valid dates.
            json entry
                = { { "date", QStringLiteral("2026-03-%1T14:05:59.900000").arg(60 - i > 31 ? 28 : 27).toStdString() },
                      { "type", i == 1 ? "full" : "quick" }, { "files_scanned", 1000 + i }, { "threats_found", i },
                      { "paths", json::array() } };
            // Entry 4 falls through both branches and gets no duration at all, as a record lacking
            // that key would; the table must show it as "0:00".
            if (i < 4)
                entry["duration_seconds"] = durations[i];
            else if (i > 4)
                entry["duration_seconds"] = 1;
            entries.push_back(entry);
        }
        const QString data_dir = home.make_dir(QStringLiteral(".config/Tolvane_Antivirus"));
        QVERIFY(write_file_atomically(data_dir + QStringLiteral("/scan_history.json"), dump_json(entries)));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::HistoryPage });
        // Taken only after the page was opened, since the table does not exist before.
        QTableWidget *table = ui(w).history.history_table;

        QCOMPARE(table->columnCount(), 5);
        QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("Files scanned"));
        QCOMPARE(table->horizontalHeaderItem(4)->text(), QStringLiteral("Duration"));
        QCOMPARE(table->rowCount(), 50);
        // The time is cut to the minute, not rounded: 14:05:59.9 stays 14:05.
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("2026-03-28 14:05"));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Quick Scan"));
        QCOMPARE(table->item(1, 1)->text(), QStringLiteral("Full Scan"));
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("1000"));
        // The last row is entry 49, so the ten entries at the end of the file, the oldest, are the
        // ones left out.
        QCOMPARE(table->item(49, 2)->text(), QStringLiteral("1049"));
        QCOMPARE(table->item(3, 3)->text(), QStringLiteral("3"));
        const QStringList shown = { table->item(0, 4)->text(), table->item(1, 4)->text(), table->item(2, 4)->text(),
            table->item(3, 4)->text(), table->item(4, 4)->text() };
        QCOMPARE(shown, (QStringList { "0:00", "0:59", "1:00", "62:05", "0:00" }));

        // No keeps everything; Yes empties the table and removes the file, the totals stay.
        QVERIFY(config.set("total_scans", 60));
        // No answer is queued for this click, and the question then counts as declined.
        ui(w).history.clear_history_btn->click();
        QCOMPARE(table->rowCount(), 50);
        QVERIFY(QFileInfo::exists(config.history_file));
        // The answer has to be queued before the click, because the question is asked and answered
        // while the click is handled.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).history.clear_history_btn->click();
        QCOMPARE(MessageBox::shown().last().text, QStringLiteral("Are you sure you want to clear all scan history?"));
        QCOMPARE(table->rowCount(), 0);
        QVERIFY(!QFileInfo::exists(config.history_file));
        // Seeding the history file did not touch this counter, so it was set to 60 by hand before
        // clearing; it must not be recomputed from the emptied list.
        QCOMPARE(config.get_statistics()["total_scans"].get<int>(), 60);
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDashboardHistory)
#include "test_dashboard_history.moc"
