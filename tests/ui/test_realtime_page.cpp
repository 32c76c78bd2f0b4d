/*
 * Drives a real main window and its real-time protection through the toggle, the retry button,
 * changed signatures, lost folders and dropped files, and checks that labels, boxes, notifications
 * and the stored setting agree with what protection is doing. Settings are made before the window,
 * because a window whose settings want protection tries to start it while it is being built. Scan
 * results come from a thread of the component and reach the tests through notification_shown, so
 * those tests wait with a time limit. Three helpers describe the looks of the page: running,
 * stopped, and wanted but not running.
 */
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/page_parts.h"
#include "ui/realtime_texts.h"
#include "utils/config.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <QtTest>
#include <thread>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// What the settings file holds, read back from disk.
bool stored_protection(const Config &config)
{
    // Read from disk and not from the Config object, so a change that was never saved is noticed.
    // A file that holds no object, or lacks the key, counts as off, so false stands for both
    // "stored as off" and "not stored".
    const json file = read_json_file(config.config_file);
    return file.is_object() && file.value("real_time_protection", false);
}

// Label text, label colour, button text and the button's object name must all agree; one left
// behind after a change makes this false. The button offers the opposite of the state, so here it
// reads as "disable".
bool shows_running(MainWindow &w)
{
    return ui(w).realtime.realtime_status_label->text() == t(QStringLiteral("realtime_enabled"))
        && ui(w).realtime.realtime_status_label->styleSheet().contains(QStringLiteral("#4CAF50"))
        && ui(w).realtime.realtime_toggle_btn->text() == t(QStringLiteral("realtime_disable"))
        && ui(w).realtime.realtime_toggle_btn->objectName() == QStringLiteral("dangerButton");
}

// The red is shared with a failed start, so it is the text and the button that tell the two apart.
bool shows_stopped(MainWindow &w)
{
    return ui(w).realtime.realtime_status_label->text() == t(QStringLiteral("realtime_disabled"))
        && ui(w).realtime.realtime_status_label->styleSheet().contains(QStringLiteral("#F44336"))
        && ui(w).realtime.realtime_toggle_btn->text() == t(QStringLiteral("realtime_enable"))
        && ui(w).realtime.realtime_toggle_btn->objectName() == QStringLiteral("primaryButton");
}

// Wanted but not running: a start that failed (not "off"), with a way to try again and
// a plain way to give it up.
bool shows_wanted_but_stopped(MainWindow &w)
{
    // An empty object name is the plain button, with neither of the two names used above.
    // isHidden() is asked and not !isVisible(), because a child of a window that was never shown
    // is not visible even if nobody hid it.
    return ui(w).realtime.realtime_status_label->text() == t(QStringLiteral("realtime_start_failed"))
        && ui(w).realtime.realtime_status_label->styleSheet().contains(QStringLiteral("#F44336"))
        && ui(w).realtime.realtime_toggle_btn->text() == t(QStringLiteral("realtime_turn_off"))
        && ui(w).realtime.realtime_toggle_btn->objectName().isEmpty()
        && ui(w).realtime.realtime_retry_btn->text() == t(QStringLiteral("realtime_retry"))
        && !ui(w).realtime.realtime_retry_btn->isHidden();
}

}  // namespace

// A start needs a folder to watch and signatures; the window tests provide or withhold these to
// get the start they want. Objects are made in the order home, config, window, so the window is
// destroyed first. Settings are written directly, while the user's part is played by clicking the
// page's own buttons.
class TestRealtimePage : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }

    // Each reason the component gives is told with its own words and its details.
    void reasons_are_told_in_words_data()
    {
        // Both columns are finished texts: the functions under test are called here, and the test
        // itself only compares the two.
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("expected");
        const auto failed
            = [](RealtimeStartFailure why) { return realtime_start_failure_text(RealtimeStartResult::failed(why)); };
        QTest::newRow("started") << realtime_start_failure_text(RealtimeStartResult::started()) << QString();
        QTest::newRow("no engine") << failed(RealtimeStartFailure::NoEngine)
                                   << t(QStringLiteral("realtime_error_no_engine"));
        QTest::newRow("no signatures") << failed(RealtimeStartFailure::NoSignatures)
                                       << t(QStringLiteral("realtime_error_no_signatures"));
        QTest::newRow("no folder") << failed(RealtimeStartFailure::NoFolder)
                                   << t(QStringLiteral("realtime_error_no_folder"));
        QTest::newRow("watch limit") << failed(RealtimeStartFailure::WatchLimit)
                                     << t(QStringLiteral("realtime_error_watch_limit"));
        const QString folder = QStringLiteral("/home/u/Downloads/\u00e4 x");
        QTest::newRow("watch failed") << realtime_start_failure_text(RealtimeStartResult::failed(
            RealtimeStartFailure::WatchFailed, FilePath::from_text(folder), QStringLiteral("Permission denied")))
                                      << t(QStringLiteral("realtime_error_watch_failed"),
                                             { { QStringLiteral("path"), folder },
                                                 { QStringLiteral("error"), QStringLiteral("Permission denied") } });
        // A direction override in a folder's name would turn the rest of the sentence around.
        QTest::newRow("watch failed, hidden mark")
            << realtime_start_failure_text(RealtimeStartResult::failed(RealtimeStartFailure::WatchFailed,
                   FilePath::from_text(QStringLiteral("/d/x\u202Etxt.sh")), QString()))
            << t(QStringLiteral("realtime_error_watch_failed"),
                   { { QStringLiteral("path"), QStringLiteral("/d/x\uFFFDtxt.sh") },
                       { QStringLiteral("error"), QString() } });

        // One health object is changed from row to row. Each text is made the moment its row is
        // added, so the order of the steps matters: moving a row changes what it describes.
        RealtimeHealth health;
        QTest::newRow("whole") << realtime_health_text(health) << QString();
        health.engine_failing = true;
        const QString engine = t(QStringLiteral("realtime_degraded_engine"));
        QTest::newRow("engine") << realtime_health_text(health) << engine;
        health.unwatched_folders = 3;
        // The path is given as raw bytes, and 0xff is never valid in UTF-8, so the shown text has
        // U+FFFD in its place.
        health.unwatched_example = FilePath(QByteArrayLiteral("/home/u/Downloads/new\xff"));
        const QString unwatched = t(QStringLiteral("realtime_degraded_unwatched"),
            { { QStringLiteral("count"), 3 },
                { QStringLiteral("folder"), QStringLiteral("/home/u/Downloads/new") + QChar(0xFFFD) } });
        QTest::newRow("engine and folders") << realtime_health_text(health) << engine + QLatin1Char('\n') + unwatched;
        health.engine_failing = false;
        QTest::newRow("folders") << realtime_health_text(health) << unwatched;
    }
    void reasons_are_told_in_words()
    {
        QFETCH(QString, shown);
        QFETCH(QString, expected);
        QCOMPARE(shown, expected);
        // A brace left in the text is a placeholder that was never filled. The comparison alone
        // could miss it, since both sides may come from t() with the same mistake.
        QVERIFY(!shown.contains(QLatin1Char('{')));
    }

    void two_presses_return_to_the_first_look_data()
    {
        QTest::addColumn<bool>("on_at_start");
        QTest::newRow("off at start") << false;
        QTest::newRow("on at start") << true;
    }
    void two_presses_return_to_the_first_look()
    {
        QFETCH(bool, on_at_start);
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        // Has to be set before the window is made: with true, protection is already running when
        // the first checks below are made.
        QVERIFY(config.set("real_time_protection", on_at_start));
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QCOMPARE(ui(w).parts.realtime->is_running(), on_at_start);
        QVERIFY(on_at_start ? shows_running(w) : shows_stopped(w));

        ui(w).realtime.realtime_toggle_btn->click();
        QCOMPARE(ui(w).parts.realtime->is_running(), !on_at_start);
        QVERIFY(on_at_start ? shows_stopped(w) : shows_running(w));
        QCOMPARE(stored_protection(config), !on_at_start);
        // The dashboard follows the toggle at once.
        QCOMPARE(ui(w).dashboard.status_description_label->text().isEmpty(), on_at_start);

        ui(w).realtime.realtime_toggle_btn->click();
        QCOMPARE(ui(w).parts.realtime->is_running(), on_at_start);
        QVERIFY(on_at_start ? shows_running(w) : shows_stopped(w));
        QCOMPARE(stored_protection(config), on_at_start);
        // A start or stop that works is shown by the page itself, with no box either time.
        QVERIFY(MessageBox::shown().isEmpty());
    }

    void failed_start_shows_the_stopped_look_and_says_why()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        // Nothing to watch: start must fail.
        QVERIFY(config.set("realtime_scan_downloads", false));
        // Both kinds of place are now switched off. Signatures are there, so the missing folder is
        // the reason that must be told.
        QVERIFY(config.set("realtime_scan_removable", false));
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        ui(w).realtime.realtime_toggle_btn->click();
        QVERIFY(!ui(w).parts.realtime->is_running());
        QVERIFY(shows_wanted_but_stopped(w));
        // The user asked for it: the wish stands, only the user's switch turns it off.
        QCOMPARE(stored_protection(config), true);
        QCOMPARE(ui(w).realtime.realtime_reason_label->text(), t(QStringLiteral("realtime_error_no_folder")));
        const auto shown = MessageBox::shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().icon, QMessageBox::Warning);
        QCOMPARE(shown.first().text, t(QStringLiteral("realtime_error_no_folder")));

        // Trying again fails the same way and says so again.
        ui(w).realtime.realtime_retry_btn->click();
        QVERIFY(shows_wanted_but_stopped(w));
        // Boxes add up, as nothing clears them here: one from the toggle and one from the retry.
        // The count is still 2 at the end, because giving up is not a failure to report.
        QCOMPARE(MessageBox::shown().size(), 2);
        QCOMPARE(MessageBox::shown().last().text, t(QStringLiteral("realtime_error_no_folder")));
        // The switch gives the wish up: off, and nothing is tried any more.
        ui(w).realtime.realtime_toggle_btn->click();
        QCOMPARE(stored_protection(config), false);
        QVERIFY(shows_stopped(w));
        QVERIFY(ui(w).realtime.realtime_retry_btn->isHidden());
        QVERIFY(ui(w).realtime.realtime_reason_label->isHidden());
        QCOMPARE(MessageBox::shown().size(), 2);
    }

    void not_fully_scanned_file_is_told_and_counted()
    {
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        // The limit is set below the size of the file made later: 2 * 1024 * 1024 bytes is 2 MiB
        // against a limit of 1, so the file is too large to be scanned in full.
        QVERIFY(config.set("max_file_size_mb", 1));
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QStringList titles, messages;
        connect(&w, &MainWindow::notification_shown, &w, [&](const QString &title, const QString &message) {
            titles << title;
            messages << message;
        });
        ui(w).realtime.realtime_toggle_btn->click();
        QVERIFY(ui(w).parts.realtime->is_running());
        // Written only after protection is known to run, so the file arrives as new in a folder
        // that is already watched.
        const QString large = write_file(downloads + QStringLiteral("/large.iso"), QByteArray(2 * 1024 * 1024, 'x'));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 15000);
        QCOMPARE(titles.first(), t(QStringLiteral("notification_not_fully_scanned_title")));
        QCOMPARE(messages.first(),
            t(QStringLiteral("realtime_not_fully_scanned"),
                { { QStringLiteral("file"), large },
                    { QStringLiteral("error"), t(QStringLiteral("scan_unscanned_too_large")) } }));
        // Makes the page read the counts now, without waiting for the window's own next refresh.
        emit w.refresh_tick();
        QCOMPARE(ui(w).realtime.realtime_unscanned_label->text(), count_text("realtime_not_fully_scanned_today", 1));
        // Not fully scanned is not the same as a threat: it has a count of its own, and the file
        // is left where it is.
        QCOMPARE(ui(w).realtime.realtime_threats_label->text(), count_text("realtime_threats_blocked_today", 0));
        QVERIFY(QFileInfo::exists(large));
    }

    void threats_from_other_threads_are_shown_on_the_interface_thread()
    {
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindowOptions options;
        RealtimeProtection::ThreatCallback on_threat;
        // The window takes its options when it is made, so this comes first. Afterwards on_threat
        // is the callback through which threats reach the window, and the test can call it from a
        // thread of its choice.
        keep_threat_callback(options, &on_threat);
        MainWindow w(config, options);
        open_pages(w, { MainWindow::RealtimePage });
        QList<QString> messages;
        QList<QThread *> threads;
        // A direct connection runs the lambda on the thread that emits. The default kind would
        // pass a signal from a foreign thread over to the window's thread and so hide the very
        // mistake looked for.
        connect(
            &w, &MainWindow::notification_shown, &w,
            [&](const QString &title, const QString &message) {
                // QCOMPARE leaves only the lambda when it fails; nothing is then recorded, and the
                // wait for the message fails too.
                QCOMPARE(title, t(QStringLiteral("notification_threat_title")));
                messages << message;
                threads << QThread::currentThread();
            },
            Qt::DirectConnection);

        // Straight from a foreign thread: nothing may be shown there.
        std::thread caller([&on_threat] {
            on_threat({ QStringLiteral("Foreign.Thread"), FilePath::from_text(QStringLiteral("/x/a.com")),
                ThreatAction::Quarantined, {}, {} });
        });
        // The join blocks the interface thread, so the callback has to return without waiting for
        // it, or both would stand still. The message can appear only after this, when the next
        // line runs the event loop.
        caller.join();
        QTRY_COMPARE(messages.size(), 1);
        QCOMPARE(messages.first(), QStringLiteral("Foreign.Thread was found in /x/a.com and moved to the quarantine."));

        // From the component's own thread, for a real threat; the counts follow.
        const QString before = ui(w).realtime.realtime_files_label->text();
        ui(w).realtime.realtime_toggle_btn->click();
        QVERIFY(ui(w).parts.realtime->is_running());
        write_eicar(downloads + QStringLiteral("/payload.com"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 15000);
        QVERIFY(messages.last().startsWith(QStringLiteral("Eicar-Test-Signature")));
        QVERIFY(messages.last().endsWith(
            QStringLiteral(" was found in %1/payload.com and moved to the quarantine.").arg(downloads)));
        for (QThread *thread : threads)
            QCOMPARE(thread, w.thread());
        // No refresh_tick is sent here: the page has to catch up by itself within the limit. The
        // count is 1 although two messages were shown, because the threat handed straight to the
        // callback never went through the component that counts.
        QTRY_COMPARE_WITH_TIMEOUT(
            ui(w).realtime.realtime_threats_label->text(), QStringLiteral("Threats blocked today: 1"), 12000);
        QCOMPARE(ui(w).realtime.realtime_files_label->text(),
            t(QStringLiteral("realtime_files_monitored"), { { QStringLiteral("count"), 1 } }));
        QVERIFY(ui(w).realtime.realtime_files_label->text() != before);
    }

    void the_balloon_says_what_was_done_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("title_key");
        QTest::addColumn<QString>("message_key");
        // The count expected on both pages. "0" also marks the rows in which the threat stays on
        // disk and the dashboard stays at risk.
        QTest::addColumn<QString>("blocked");
        QTest::newRow("quarantined") << QString() << QStringLiteral("notification_threat_title")
                                     << QStringLiteral("realtime_threat_quarantined") << QStringLiteral("1");
        // With quarantine switched off, leaving the file is what the settings ask for, so the
        // title is the usual one. A move that was tried and failed gets a title of its own.
        QTest::newRow("quarantine off") << QStringLiteral("off") << QStringLiteral("notification_threat_title")
                                        << QStringLiteral("realtime_threat_left") << QStringLiteral("0");
        QTest::newRow("move failed") << QStringLiteral("broken store")
                                     << QStringLiteral("notification_threat_not_blocked_title")
                                     << QStringLiteral("realtime_threat_move_failed") << QStringLiteral("0");
    }
    void the_balloon_says_what_was_done()
    {
        QFETCH(QString, setup);
        QFETCH(QString, title_key);
        QFETCH(QString, message_key);
        QFETCH(QString, blocked);
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        if (setup == QStringLiteral("off"))
            QVERIFY(config.set("quarantine_threats", false));
        if (setup == QStringLiteral("broken store")) {
            // A plain file takes the place of the quarantine folder, so nothing can be stored
            // under that path and the folder cannot be made again. The config has to exist by now,
            // as it gives the path.
            QVERIFY(QDir(config.quarantine_dir).removeRecursively());
            write_file(config.quarantine_dir, "not a folder");
        }
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QStringList titles, messages;
        connect(&w, &MainWindow::notification_shown, &w, [&](const QString &title, const QString &message) {
            titles << title;
            messages << message;
        });
        ui(w).realtime.realtime_toggle_btn->click();
        QVERIFY(ui(w).parts.realtime->is_running());
        const QString file = write_eicar(downloads + QStringLiteral("/named.com"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 15000);
        QCOMPARE(titles.first(), t(title_key));
        // ClamAV adds .UNOFFICIAL to names from signature files that are not its own, as in the
        // test database.
        const QString threat = QStringLiteral("Eicar-Test-Signature.UNOFFICIAL");
        QCOMPARE(messages.first(),
            t(message_key,
                { { QStringLiteral("threat"), threat }, { QStringLiteral("file"), file },
                    { QStringLiteral("error"), t(QStringLiteral("realtime_quarantine_error_store")) } }));
        emit w.refresh_tick();
        QCOMPARE(ui(w).realtime.realtime_threats_label->text(), QStringLiteral("Threats blocked today: ") + blocked);

        // The dashboard counts the same blocks; a threat left in place keeps it at risk
        // until the file is dealt with.
        open_pages(w, { MainWindow::DashboardPage, MainWindow::QuarantinePage });
        emit w.protection_changed();
        QCOMPARE(
            ui(w).dashboard.threats_blocked_card->findChild<QLabel *>(QStringLiteral("statNumber"))->text(), blocked);
        const bool left = blocked == QStringLiteral("0");
        QCOMPARE(ui(w).dashboard.status_label->text(),
            t(left ? QStringLiteral("status_at_risk") : QStringLiteral("status_protected")));
        if (left) {
            QCOMPARE(ui(w).dashboard.status_reason_label->text(),
                t(QStringLiteral("dashboard_threats_left"), { { QStringLiteral("count"), 1 } }));
            QVERIFY(QFile::remove(file));
            // The dashboard looks again on this signal and finds the file gone; deleting it by
            // hand is enough to end the risk.
            emit w.protection_changed();
            QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_protected")));
            // Nothing was quarantined in these rows, so there is no entry to restore.
            return;
        }
        // A restore takes nothing off what was blocked, on either page.
        emit w.quarantine_changed();
        ui(w).quarantine.quarantine_list->item(0)->setSelected(true);
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).quarantine.restore_btn->click();
        QVERIFY(QFileInfo::exists(file));
        emit w.refresh_tick();
        emit w.protection_changed();
        // Still 1: the number counts blocks made today, not entries now in the quarantine.
        QCOMPARE(ui(w).realtime.realtime_threats_label->text(), QStringLiteral("Threats blocked today: 1"));
        QCOMPARE(ui(w).dashboard.threats_blocked_card->findChild<QLabel *>(QStringLiteral("statNumber"))->text(),
            QStringLiteral("1"));
    }

    void failed_start_at_program_start_is_told_and_stored()
    {
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        // No signatures: protection must not claim to run.
        Config config;
        QVERIFY(config.set("real_time_protection", true));
        MainWindow w(config);
        w.show();  // the reason is told once the window is up
        open_pages(w, { MainWindow::RealtimePage });
        QVERIFY(!ui(w).parts.realtime->is_running());
        QVERIFY(shows_wanted_but_stopped(w));
        QCOMPARE(stored_protection(config), true);
        // This box may come up only when the event loop runs, so it is waited for, unlike the one
        // after a press of the toggle, which is there at once.
        QTRY_COMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().first().icon, QMessageBox::Warning);
        QCOMPARE(MessageBox::shown().first().title, t(QStringLiteral("realtime_start_failed_title")));
        QCOMPARE(MessageBox::shown().first().text, t(QStringLiteral("realtime_error_no_signatures")));
    }

    void failed_start_stays_wanted_and_is_tried_again()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        QVERIFY(config.set("real_time_protection", true));
        // Nothing to watch yet: the start at program start-up fails.
        QVERIFY(config.set("realtime_scan_removable", false));
        // Scanning of Downloads stays switched on, but the folder does not exist yet. Making it
        // later is therefore enough for the next try to work.
        MainWindow w(config);
        open_pages(w, { MainWindow::DashboardPage, MainWindow::RealtimePage });
        QVERIFY(!ui(w).parts.realtime->is_running());
        QCOMPARE(stored_protection(config), true);
        const QString reason = t(QStringLiteral("realtime_error_no_folder"));
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_at_risk")));
        QCOMPARE(ui(w).dashboard.status_reason_label->text(),
            t(QStringLiteral("dashboard_realtime_failed"), { { QStringLiteral("reason"), reason } }));
        QCOMPARE(ui(w).realtime.realtime_reason_label->text(), reason);

        // Signatures arriving bring it up, with the dashboard following.
        home.make_dir(QStringLiteral("Downloads"));
        // The signal alone prompts the next try; no signature has changed. It works this time
        // because the folder is there, and the result is checked straight after, so the start has
        // to happen within the emit.
        emit w.signatures_changed();
        QVERIFY(ui(w).parts.realtime->is_running());
        QVERIFY(shows_running(w));
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_protected")));
        QVERIFY(ui(w).dashboard.status_reason_label->text().isEmpty());

        // Only the user's own switch turns the wish off; then an update starts nothing.
        ui(w).realtime.realtime_toggle_btn->click();
        QCOMPARE(stored_protection(config), false);
        // The same signal that started protection above must now leave it stopped, since the wish
        // is off.
        emit w.signatures_changed();
        QVERIFY(!ui(w).parts.realtime->is_running());
        // Switched off by the user, protection that is not running does not put the dashboard at
        // risk, as the failed start did.
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_protected")));
    }

    void signatures_copied_in_bring_wanted_protection_up()
    {
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        Config config;
        QVERIFY(config.set("real_time_protection", true));
        MainWindowOptions options;
        // A short settle time, in milliseconds, lets the window react to changed files well within
        // the waits below.
        options.signature_settle_ms = 50;
        MainWindow w(config, options);
        open_pages(w, { MainWindow::DashboardPage, MainWindow::RealtimePage, MainWindow::UpdatesPage });
        QVERIFY(!ui(w).parts.realtime->is_running());
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_at_risk")));
        QCOMPARE(ui(w).updates.definitions_version_label->text(), t(QStringLiteral("updates_definitions_none")));

        // Copied in by hand, as a user without a network does: no update, no restart.
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        // No signal is emitted and no button pressed: the window has to notice the new files by
        // itself while the wait runs the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(ui(w).parts.realtime->is_running(), 10000);
        QVERIFY(shows_running(w));
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_protected")));
        QCOMPARE(ui(w).updates.definitions_version_label->text(), t(QStringLiteral("updates_definitions_clamav")));
        // The user's own signatures, not "None installed", while they are all there is.
        QCOMPARE(ui(w).updates.update_signature_age_label->text(),
            t(QStringLiteral("updates_signatures_own"), { { QStringLiteral("count"), 1 } }));

        // Taken away again: the pages say so without the user leaving them.
        QVERIFY(QDir(home.data_dir() + QStringLiteral("/clamav_db")).removeRecursively());
        // The whole folder goes, not just the files in it, so noticing must not depend on the
        // folder staying there.
        QTRY_COMPARE_WITH_TIMEOUT(
            ui(w).updates.definitions_version_label->text(), t(QStringLiteral("updates_definitions_none")), 10000);
        // Read without a wait of its own: the dashboard has to be up to date as soon as the
        // updates page is.
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_at_risk")));
    }

    void an_engine_that_cannot_load_is_at_risk_until_it_can()
    {
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        const QString db = home.data_dir() + QStringLiteral("/clamav_db");
        // A database no engine can load: every scan would fail.
        write_file(db + QStringLiteral("/broken.ndb"), "this is not a signature\n");
        Config config;
        QVERIFY(config.set("real_time_protection", true));
        QVERIFY(config.set("realtime_scan_removable", false));
        MainWindowOptions options;
        options.signature_settle_ms = 50;
        MainWindow w(config, options);
        open_pages(w, { MainWindow::DashboardPage, MainWindow::RealtimePage });
        // A start succeeds with signatures that cannot be loaded; the trouble shows only later, as
        // failing health and not as a failed start.
        QVERIFY(ui(w).parts.realtime->is_running());
        const QString reason = t(QStringLiteral("dashboard_realtime_degraded"),
            { { QStringLiteral("reason"), t(QStringLiteral("realtime_degraded_engine")) } });
        // The engine's failure comes in after the start, hence the wait. The reason is then read
        // at once, so state and reason have to change together.
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_at_risk")), 60000);
        QCOMPARE(ui(w).dashboard.status_reason_label->text(), reason);

        // Mended: back to protected by itself.
        QVERIFY(QFile::remove(db + QStringLiteral("/broken.ndb")));
        make_test_database(db);
        // Nothing is toggled or signalled after the repair, so recovery has to come from the
        // window itself.
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_protected")), 60000);
        QVERIFY(ui(w).dashboard.status_reason_label->text().isEmpty());
    }

    void lost_folder_shows_degraded_once_and_recovers()
    {
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QCOMPARE(ui(w).realtime.realtime_folders_label->text(), t(QStringLiteral("realtime_watched_none")));
        QStringList titles;
        connect(
            &w, &MainWindow::notification_shown, &w, [&](const QString &title, const QString &) { titles << title; });
        ui(w).realtime.realtime_toggle_btn->click();
        QVERIFY(ui(w).parts.realtime->is_running());
        // The page names the folders it protects.
        QCOMPARE(ui(w).realtime.realtime_folders_label->text(), downloads);

        QVERIFY(QDir(downloads).removeRecursively());
        const QString degraded = t(QStringLiteral("realtime_degraded"));
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).realtime.realtime_status_label->text(), degraded, 5000);
        QVERIFY(ui(w).realtime.realtime_reason_label->text().contains(downloads));
        QVERIFY(ui(w).dashboard.status_reason_label->text().contains(downloads));
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_at_risk")));
        // Gives repeated notifications time to arrive: without the pause a second one could come
        // after the check and be missed.
        QTest::qWait(2500);
        QCOMPARE(titles, QStringList { t(QStringLiteral("notification_realtime_degraded_title")) });

        QVERIFY(QDir().mkpath(downloads));
        QTRY_VERIFY_WITH_TIMEOUT(shows_running(w), 10000);
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_protected")));
        // Still the one from the loss: recovery sends no notification.
        QCOMPARE(titles.size(), 1);
    }
};

QTEST_MAIN(TestRealtimePage)
#include "test_realtime_page.moc"
