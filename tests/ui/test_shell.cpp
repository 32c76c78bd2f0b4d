/*
 * Checks the main window around its pages: navigation, pages built on demand, closing to the tray
 * or quitting, the tray icon, the status bar and what stops at the end. Widgets and the scanner,
 * scheduler and real-time parts are reached through ui(w), and notifications are counted with a
 * spy on notification_shown. Settings that start-up has to see are stored before the window is
 * constructed. Later changes are written straight to the Config, and protection_changed is emitted
 * by hand where the window must take note of them.
 */
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QtTest>

using namespace tolvane;
using tolvane::test::make_test_database;
using tolvane::test::open_pages;
using tolvane::test::PathOverride;
using tolvane::test::TestHome;
using tolvane::test::translation;
using tolvane::test::ui;
using tolvane::test::write_file;
using tolvane::test::write_script;

namespace {
// Counts over all buttons instead of looking at the current one, so a former button that stayed
// checked shows up as 2.
int checked_count(MainWindow &w)
{
    int n = 0;
    for (const QPushButton *b : ui(w).shell.nav_buttons)
        n += b->isChecked() ? 1 : 0;
    return n;
}
}  // namespace

// Every test builds its own home, Config and window. The language outlives a window, so a test
// that changes it sets it back to English.
class TestShell : public QObject {
    Q_OBJECT

private slots:
    void init() { tolvane::test::start_widget_test(); }

    // Buttons and stack pages share one index. The test goes from button to page with clicks and
    // from page to button with navigate_to().
    void navigation_keeps_exactly_one_button_checked()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        QCOMPARE(ui(w).shell.nav_buttons.size(), 8);
        // The stack holds all eight places from the start, although most pages are not built yet,
        // so a page's index never depends on which pages were opened before.
        QCOMPARE(ui(w).shell.content_stack->count(), 8);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(ui(w).shell.nav_buttons[0]->isChecked());

        ui(w).shell.nav_buttons[3]->click();
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), 3);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(ui(w).shell.nav_buttons[3]->isChecked());

        // A checkable button that is not in an exclusive group would uncheck itself on a second
        // click and leave none checked.
        ui(w).shell.nav_buttons[3]->click();  // the current one: stays checked, page unchanged
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), 3);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(ui(w).shell.nav_buttons[3]->isChecked());

        w.navigate_to(MainWindow::SchedulerPage);
        QCOMPARE(checked_count(w), 1);
        // This also ties the order of the buttons to the Page values: SchedulerPage has to be the
        // eighth, index 7.
        QVERIFY(ui(w).shell.nav_buttons[7]->isChecked());
    }

    // Start-up builds the dashboard only; every other page is built when first needed
    // and is then complete and current, and what the window does meanwhile (records,
    // quarantine, schedules, notifications, an update asked for from the dashboard)
    // works without it.
    void pages_are_built_when_first_needed()
    {
        TestHome home;
        // The file to be quarantined gets a folder of its own inside the temporary home.
        const QString files = home.make_dir(QStringLiteral("files"));
        Config config;
        MainWindowOptions options;
        // The updater gets its own platform whose PATH holds just an empty folder, so it finds no
        // update program there. Together with the refused mirror on the local machine, the update
        // started below fails without using the network.
        options.updater_platform = Platform::current();
        options.updater_platform->environment.insert(QStringLiteral("PATH"), home.make_dir(QStringLiteral("no-bin")));
        options.updater_options = DefinitionUpdaterOptions {};
        options.updater_options->mirrors = { QStringLiteral("https://127.0.0.1:9") };  // refused
        RealtimeProtection::ThreatCallback on_threat;
        // The address of on_threat is handed over, so the variable has to live as long as the
        // window may use it. Being declared before w, it is destroyed after it.
        tolvane::test::keep_threat_callback(options, &on_threat);
        MainWindow w(config, options);
        QCOMPARE(ui(w).shell.content_stack->count(), int(MainWindow::PageCount));
        QVERIFY(ui(w).built_page(MainWindow::DashboardPage));
        for (int page = MainWindow::ScanPage; page < MainWindow::PageCount; ++page)
            QVERIFY2(!ui(w).built_page(MainWindow::Page(page)), qPrintable(QString::number(page)));
        // The control pointers of a page that is not built are null. Whatever the window does in
        // the steps below must cope with that.
        QVERIFY(!ui(w).history.history_table && !ui(w).quarantine.quarantine_list && !ui(w).scheduler.scheduler_table
            && !ui(w).updates.update_btn);

        // One record, one quarantined file and one schedule are made while their pages do not
        // exist. Each page must later show exactly one row, which it can only have read when it
        // was built.
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 3, 0, 1));
        QVERIFY(ui(w).parts.scanner->quarantine_file(write_file(files + QStringLiteral("/a.txt"), "x")));
        ui(w).parts.scheduler->add_schedule(
            QStringLiteral("Nightly"), ScanType::FULL, ScanFrequency::DAILY, QStringLiteral("04:15"));
        QSignalSpy notified(&w, &MainWindow::notification_shown);
        on_threat({ QStringLiteral("Some.Threat"), {}, {}, {}, {} });
        // Waits with the event loop running, so the notification may arrive after the callback has
        // returned.
        QTRY_COMPARE(notified.count(), 1);

        // The pages are opened in turn and the last one stays current, which the next line relies
        // on.
        open_pages(w, { MainWindow::HistoryPage, MainWindow::QuarantinePage, MainWindow::SchedulerPage });
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), int(MainWindow::SchedulerPage));
        QCOMPARE(ui(w).history.history_table->rowCount(), 1);
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);
        // An entry has several lines; only the first, with the symbol and the file name, is
        // compared.
        QCOMPARE(ui(w).quarantine.quarantine_list->item(0)->text().section(QLatin1Char('\n'), 0, 0),
            QStringLiteral("🔒 a.txt"));
        QCOMPARE(ui(w).scheduler.scheduler_table->rowCount(), 1);
        // Opening three other pages must not have built this one as a side effect.
        QVERIFY(!ui(w).built_page(MainWindow::UpdatesPage));

        // The dashboard's update button: the updates page is built to show the update.
        open_pages(w, { MainWindow::DashboardPage });
        QPushButton *update = nullptr;
        // The button is looked up among the dashboard's children by object name and by the end of
        // its text, since something may stand in front of the translated words. If nothing
        // matches, the null pointer is caught before the click.
        for (QPushButton *b :
            ui(w).shell.content_stack->widget(MainWindow::DashboardPage)->findChildren<QPushButton *>()) {
            if (b->objectName() == QStringLiteral("iconButton")
                && b->text().endsWith(t(QStringLiteral("updates_update_now"))))
                update = b;
        }
        QVERIFY(update);
        update->click();
        // The update is still running when the click returns. The updates page now exists and
        // shows the progress, but the dashboard remains the current page.
        QVERIFY(w.is_update_running());
        QVERIFY(ui(w).built_page(MainWindow::UpdatesPage));
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), int(MainWindow::DashboardPage));
        QCOMPARE(ui(w).updates.update_status_label->text(), t(QStringLiteral("updates_downloading")));
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
        // Only the part of the message before its first '{' is compared, because the reason filled
        // in there depends on how the connection failed.
        QVERIFY(ui(w).updates.update_status_label->text().startsWith(
            t(QStringLiteral("updates_failed")).section(QLatin1Char('{'), 0, 0)));
        // A failed update has to leave the button usable for another try.
        QVERIFY(ui(w).updates.update_btn->isEnabled());
    }

    // The first three columns set the scene, the last two say what is expected. Hiding needs both
    // a tray and minimize_to_tray; without a tray the window is minimised instead. With the
    // setting off it quits, tray or not.
    void close_hides_to_tray_or_quits_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("minimize_to_tray");
        QTest::addColumn<bool>("show_notifications");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<bool>("minimised");
        QTest::newRow("hide, notify") << true << true << true << 1 << false;
        QTest::newRow("hide, quiet") << true << true << false << 0 << false;
        // Nowhere to come back from: the window stays in the task bar, without the tray's text.
        QTest::newRow("no tray: minimise") << false << true << true << 0 << true;
        QTest::newRow("quit") << true << false << true << 0 << false;
        QTest::newRow("no tray: quit") << false << false << true << 0 << false;
    }

    void close_hides_to_tray_or_quits()
    {
        QFETCH(bool, tray);
        QFETCH(bool, minimize_to_tray);
        QFETCH(bool, show_notifications);
        QFETCH(int, notifications);
        QFETCH(bool, minimised);
        TestHome home;
        Config config;
        QVERIFY(config.set("minimize_to_tray", minimize_to_tray));
        QVERIFY(config.set("show_notifications", show_notifications));
        MainWindow w(config);
        // The tray is asked at close time, not at start.
        bool tray_now = !tray;
        // The window asks through this function, and the lambda reads tray_now by reference. The
        // variable starts as the opposite of the row's value and is switched after show(). A
        // window that remembered the first answer would, in the row "hide, notify", think there
        // was no tray and minimise.
        ui(w).system_tray_available() = [&] { return tray_now; };
        w.show();
        tray_now = tray;
        // Without this the last check would mean nothing in the rows that quit, as a scheduler
        // that never ran also counts as stopped.
        QVERIFY(ui(w).parts.scheduler->is_running());
        QSignalSpy notified(&w, &MainWindow::notification_shown);

        w.close();
        // Qt counts a minimised window as visible, so both values equal the column. The rows that
        // hide and the rows that quit look the same here, not visible, and are told apart by the
        // scheduler at the end.
        QCOMPARE(w.isVisible(), minimised);
        QCOMPARE(w.isMinimized(), minimised);
        QCOMPARE(notified.count(), notifications);
        if (notifications) {
            // The spy keeps one list of arguments per signal: the first index picks the emission,
            // the second the argument, here title and then text.
            QCOMPARE(notified.at(0).at(0).toString(), QStringLiteral("Tolvane Antivirus"));
            QCOMPARE(notified.at(0).at(1).toString(),
                QStringLiteral("Application minimized to tray. Right-click for options."));
        }
        // Hidden: everything keeps running. Quit: the scheduler has been stopped.
        QCOMPARE(ui(w).parts.scheduler->is_running(), minimize_to_tray);
    }

    // The reason travels as an int and is cast back in the test. The two negative rows make sure
    // that opening the menu or a middle click leaves the window where it is.
    void tray_click_brings_the_window_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("minimised_first");
        QTest::addColumn<bool>("brought");
        // A StatusNotifierItem host's Activate reaches the window as Trigger.
        QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << false << true;
        QTest::newRow("single click, minimised") << int(QSystemTrayIcon::Trigger) << true << true;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false << true;
        QTest::newRow("menu") << int(QSystemTrayIcon::Context) << false << false;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false << false;
    }

    void tray_click_brings_the_window()
    {
        QFETCH(int, reason);
        QFETCH(bool, minimised_first);
        QFETCH(bool, brought);
        TestHome home;
        Config config;
        MainWindow w(config);
        w.show();
        // The icon need not exist when show() returns, so the test waits for it before using it.
        QTRY_VERIFY(ui(w).shell.tray_icon);
        if (minimised_first)
            w.showMinimized();
        else
            w.hide();
        // The signal is emitted by the test itself, so no tray host has to deliver a click.
        emit ui(w).shell.tray_icon->activated(QSystemTrayIcon::ActivationReason(reason));
        // One condition covers both starting points: a hidden window must become visible, a
        // minimised one must also be restored.
        QCOMPARE(w.isVisible() && !w.isMinimized(), brought);
    }

    // The tray item names its theme icon and tells the protection state in its tooltip,
    // following the state as it changes.
    void tray_icon_is_named_and_tells_the_state()
    {
        TestHome home;
        Config config;
        MainWindowOptions options;
        // With a signature database in place from the start the state begins as protected, so the
        // later change to at risk can only come from the real-time setting.
        options.engine_database_dirs = QStringList { make_test_database(home.make_dir(QStringLiteral("db"))) };
        MainWindow w(config, options);
        w.show();
        QTRY_VERIFY(ui(w).shell.tray_icon);
        // The name and the image are checked separately: a tray host can look the icon up by its
        // name, while isNull() rules out an icon with nothing to draw.
        QCOMPARE(ui(w).shell.tray_icon->icon().name(), QStringLiteral("org.tolvane.Antivirus"));
        QVERIFY(!ui(w).shell.tray_icon->icon().isNull());
        QCOMPARE(ui(w).shell.tray_icon->toolTip(),
            QStringLiteral("Tolvane Antivirus\n") + t(QStringLiteral("status_protected")));

        // Protection asked for but not running: at risk, with the dashboard's reason.
        QVERIFY(config.set("real_time_protection", true));
        // The setting was written straight to the store and not through a page, so the test
        // announces the change itself.
        emit w.protection_changed();
        QCOMPARE(ui(w).shell.tray_icon->toolTip(),
            QStringLiteral("Tolvane Antivirus\n") + t(QStringLiteral("status_at_risk")) + QStringLiteral(": ")
                + t(QStringLiteral("dashboard_realtime_not_running")));
        // The status bar says the same by name, for a screen reader.
        QVERIFY(w.statusBar()->accessibleName().startsWith(t(QStringLiteral("status_at_risk")) + QStringLiteral(": ")
            + t(QStringLiteral("dashboard_realtime_not_running"))));
    }

    // Uses a clamscan script that writes its process id and then sleeps for 60 seconds. The
    // script's exec replaces the shell and keeps its id, so probe.pid names the very process that
    // sleeps. The window must show its state without the version, and must end that process when
    // it quits.
    void status_bar_starts_with_the_dashboard_rule_and_quit_does_not_wait_for_the_version()
    {
        TestHome home;
        const QString bin = home.make_dir(QStringLiteral("bin"));
        // An engine that does not answer its version question for a minute.
        write_script(bin + QStringLiteral("/clamscan"),
            QStringLiteral("echo $$ > '%1/probe.pid'\nexec sleep 60\n").arg(bin).toUtf8());
        // Set before the window exists, so that its search for clamscan finds the script first.
        // The rest of PATH has to stay, because the script itself needs sleep.
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        // The timer and the path live outside the inner scope, as both are examined after the
        // window has been destroyed.
        QElapsedTimer timer;
        QString probe;
        {
            MainWindowOptions options;
            options.engine_database_dirs = QStringList { make_test_database(home.make_dir(QStringLiteral("db"))) };
            MainWindow w(config, options);
            w.show();  // the version probe starts once the window is up
            // Protection asked for but not running.
            QVERIFY(config.set("real_time_protection", true));
            emit w.protection_changed();
            // At risk on the card, at risk in the status bar; no version has arrived.
            QCOMPARE(ui(w).dashboard.status_label->objectName(), QStringLiteral("atRiskStatus"));
            QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("⚠ ") + t(QStringLiteral("status_at_risk")));
            // Waits until the script has started; quitting earlier would say nothing about a probe
            // that is under way.
            QTRY_VERIFY(QFile::exists(bin + QStringLiteral("/probe.pid")));
            QFile pid_file(bin + QStringLiteral("/probe.pid"));
            QVERIFY(pid_file.open(QIODevice::ReadOnly));
            // Linux has a folder under /proc for each process: id 4711 gives /proc/4711. trimmed()
            // drops the line break written by echo.
            probe = QStringLiteral("/proc/") + QString::fromLatin1(pid_file.readAll().trimmed());
            QVERIFY(config.set("real_time_protection", false));
            emit w.protection_changed();
            QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("✓ ") + t(QStringLiteral("status_protected")));
            // Started right before the quit and read after the scope has ended, so the time covers
            // the window's destructor as well.
            timer.start();
            w.quit_application();
        }
        // Five seconds leave room for a slow machine and are still far below the script's 60.
        QVERIFY2(timer.elapsed() < 5000, "quit waited for the engine's version");
        // The folder in /proc remains until a finished process has been collected by its parent,
        // so this asks for more than a kill signal having been sent.
        QVERIFY2(!QFileInfo::exists(probe), "the version probe outlived the window");
    }

    // The same window gets two calls with the setting switched off in between. A count of 1 means
    // the second was held back; a value remembered from the start would give 2.
    void notification_setting_is_read_on_every_call()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        QSignalSpy notified(&w, &MainWindow::notification_shown);
        w.show_notification(QStringLiteral("a"), QStringLiteral("b"));
        QVERIFY(config.set("show_notifications", false));
        w.show_notification(QStringLiteral("c"), QStringLiteral("d"));
        QCOMPARE(notified.count(), 1);
    }

    void saved_language_applies_before_the_first_text()
    {
        TestHome home;
        Config config;
        // Stored before the window is constructed, since the navigation texts are set during
        // construction.
        QVERIFY(config.set("language", "de"));
        const QString german = translation(QStringLiteral("de"), "nav_dashboard");
        QVERIFY(!german.isEmpty());
        // If the German text were empty or the same as the English one, the button check below
        // could pass without the language having been applied.
        QVERIFY(german != translation(QStringLiteral("en"), "nav_dashboard"));
        MainWindow w(config);
        QCOMPARE(get_current_language(), QStringLiteral("de"));
        QCOMPARE(ui(w).shell.nav_buttons[0]->text(), german);
        // The language belongs to the process, not to the window, so it is put back for the tests
        // that follow.
        set_language(QStringLiteral("en"));
    }

    // A quit (the tray's Exit, a logout's SIGTERM) while a scan runs: the history keeps
    // the scan, as stopped, never as a clean one.
    void quit_during_a_scan_records_it_as_stopped()
    {
        if (tolvane::test::real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        // No engine_database_dirs are passed here, so the database goes into the home's data
        // folder before the window is built.
        tolvane::test::make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString folder = home.make_dir(QStringLiteral("Documents"));
        tolvane::test::write_file(folder + QStringLiteral("/letter.txt"), "nothing to find here");
        Config config;
        MainWindow w(config);
        w.start_custom_scan_paths({ folder });
        // Makes sure that the quit below really meets a running scan and not one that failed to
        // start.
        QVERIFY(w.is_scan_running());
        w.quit_application();
        QVERIFY(!w.is_scan_running());
        const json history = config.get_scan_history();
        // The size is compared as size_t because QCOMPARE wants the same type on both sides.
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0]["end"], json("stopped"));
        QCOMPARE(history[0]["type"], json("custom"));
        QCOMPARE(config.get_statistics()["last_scan_date"], json(nullptr));  // a stopped scan is no last scan
        // Recorded once, however often the window ends.
        w.quit_application();
        QCOMPARE(config.get_scan_history().size(), size_t(1));
    }

    void realtime_protection_starts_when_switched_on()
    {
        TestHome home;
        // The folder, the database and the setting are all in place before the window, because
        // protection has to be running as soon as the constructor returns.
        home.make_dir(QStringLiteral("Downloads"));
        tolvane::test::make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        QVERIFY(config.set("real_time_protection", true));
        MainWindow w(config);
        QVERIFY(ui(w).parts.realtime->is_running());
        w.quit_application();
        // Quitting stops both background parts at once: the checks follow directly, without
        // waiting and while the window object still exists.
        QVERIFY(!ui(w).parts.realtime->is_running());
        QVERIFY(!ui(w).parts.scheduler->is_running());
        w.quit_application();  // a second quit is harmless
    }
};

// Provides main() for this test program; the generated moc code for TestShell follows because the
// class is declared in this source file.
QTEST_MAIN(TestShell)
#include "test_shell.moc"
