/*
 * Drives the window's update page, dashboard, tray entry and hourly timer against a local HTTPS
 * server whose mirror path decides how downloads turn out. test_updater() joins the pieces: the
 * server's address, its test certificate, a signature tool and the folder where freshclam is
 * looked for. The tests start an update, run the event loop until is_update_running() is false and
 * then read labels, colours, notifications and the stored settings. Server and certificates are
 * shared, while each test has its own home and settings. The clock is fixed, since dates and ages
 * appear in the texts.
 */
#include "i18n/i18n.h"
#include "scanner/definition_updater.h"
#include "scanner/update_thread.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/update_text.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace tolvane;
using tolvane::test::open_pages;
using tolvane::test::read_all;
using tolvane::test::TestHome;
using tolvane::test::ui;

namespace {
// The last number is microseconds: stored, this time ends in "56.000789".
const LocalDateTime kNow { QDate(2024, 5, 10), QTime(12, 34, 56), 789 };

// The hourly timer goes off now.
void tick_hourly_check(MainWindow &w)
{
    // The signal is fired by name, as QTimer does not let other classes emit it. The connected
    // slots run at once, without an hour's wait. A failing QVERIFY leaves this helper, not the
    // test that called it.
    QVERIFY(QMetaObject::invokeMethod(ui(w).shell.update_timer, "timeout"));
}
}  // namespace

// Folder, certificates and server are made once for the class. Homes, settings and windows are
// made inside each test, so stored values do not carry over.
class TestUpdatesPage : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    test::TestCertificates _certs;
    test::TestHttpsServer _server;

    // A window whose updater talks to the local server and finds freshclam only in
    // the given folder.
    MainWindowOptions test_updater(const QString &mirror, const QString &bin = {})
    {
        // The options start from the real platform and replace just what must not reach outside:
        // the base folder, PATH, the mirrors, the trusted certificates and the signature tool.
        MainWindowOptions options;
        Platform p = Platform::current();
        p.base_dir = _dir.path();
        // With no folder given, PATH names one that this class never creates. freshclam is then
        // not found there, and the updater downloads from the mirror by itself.
        p.environment.insert(QStringLiteral("PATH"), bin.isEmpty() ? _dir.filePath(QStringLiteral("nobin")) : bin);
        options.updater_platform = p;
        DefinitionUpdaterOptions o;
        // A single mirror keeps the reports predictable, with one reason per failed file. The name
        // passed in becomes part of the address and picks the server's behaviour.
        o.mirrors = { _server.url(mirror) };
        // The server's certificate is signed by the test's own authority, which no system knows;
        // without this the HTTPS connection would be refused.
        o.extra_ca_certificates = _certs.ca();
        o.sigtool_path = test::write_accepting_sigtool(_dir.path());
        options.updater_options = o;
        return options;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // The certificates come before the server, which is started with them. If a check here
        // fails, QtTest runs none of the test functions.
        _certs = test::make_test_certificates(_dir.filePath(QStringLiteral("certs")));
        QVERIFY(!_certs.ca_cert.isEmpty());
        QVERIFY(_server.start(_certs.server_cert, _certs.server_key));
    }

    void init()
    {
        tolvane::test::start_widget_test();
        // Set again before every row, so a test that puts in its own time does not affect the
        // next.
        Clock::set_override([] { return kNow; });
    }

    // The override is global to the process and is taken away even after a failed test.
    void cleanup() { Clock::reset(); }

    void last_update_label_data()
    {
        // The value is kept as JSON text and parsed in the test, so one column can hold null, a
        // number or a string.
        QTest::addColumn<QString>("stored");  // JSON text
        QTest::addColumn<QString>("shown");
        QTest::newRow("null") << "null" << t(QStringLiteral("dashboard_never"));
        QTest::newRow("unreadable") << "\"last tuesday\"" << t(QStringLiteral("dashboard_never"));
        // A time with an offset counts as unreadable, just like free text: stored times are local
        // and carry no zone.
        QTest::newRow("with offset") << "\"2024-05-01T10:00:00+02:00\"" << t(QStringLiteral("dashboard_never"));
        QTest::newRow("not a text") << "17" << t(QStringLiteral("dashboard_never"));
        // The label cuts to the minute and does not round: 59.999999 seconds past 09:05 still show
        // as 09:05.
        QTest::newRow("microseconds") << "\"2024-05-01T09:05:59.999999\""
                                      << "2024-05-01 09:05";
    }

    void last_update_label()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        TestHome home;
        Config config;
        // Stored before the window is built, so the label shows what the page finds in the
        // settings.
        QVERIFY(config.set("last_definition_update", json::parse(stored.toStdString())));
        MainWindow w(config);
        open_pages(w, { MainWindow::UpdatesPage });
        QCOMPARE(ui(w).updates.last_update_label->text(), shown);
        // No signatures in this home: the page says there are none.
        QCOMPARE(ui(w).updates.definitions_version_label->text(), QStringLiteral("None installed"));
        QVERIFY(ui(w).updates.definitions_version_label->font().bold());
        // Sign and text are joined by a space here. The dashboard's round button has a line break
        // in that place, and other tests tell the two apart by it.
        QCOMPARE(ui(w).updates.update_btn->text(), QStringLiteral("🔄 ") + t(QStringLiteral("updates_update_now")));
        QCOMPARE(ui(w).updates.update_btn->objectName(), QStringLiteral("primaryButton"));
        QCOMPARE(ui(w).updates.update_status_label->text(), QString());
    }

    void stored_time_in_a_daylight_saving_gap()
    {
        // 02:30 did not exist on that night in Berlin; the label shows what is stored.
        const QByteArray old_tz = qgetenv("TZ");
        // The C library remembers the zone it read last, so a change of TZ takes effect for
        // certain only after tzset().
        qputenv("TZ", "Europe/Berlin");
        tzset();
        TestHome home;
        Config config;
        QVERIFY(config.set("last_definition_update", "2024-03-31T02:30:00"));
        {
            // The inner block destroys the window before the zone is put back, so it never sees
            // the change.
            MainWindow w(config, test_updater(QStringLiteral("plain")));
            open_pages(w, { MainWindow::UpdatesPage });
            // Clocks went from 02:00 straight to 03:00. A label that passed the time through the
            // zone would have to move 02:30 to an hour that exists.
            QCOMPARE(ui(w).updates.last_update_label->text(), QStringLiteral("2024-03-31 02:30"));
            // Also the time of an update that ends in the gap.
            Clock::set_override([] { return LocalDateTime { QDate(2024, 3, 31), QTime(2, 15, 0), 0 }; });
            w.update_definitions();
            // Runs the event loop while waiting, for at most 60 seconds; the window needs it to
            // receive the worker's result.
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
            QVERIFY2(ui(w).updates.update_status_label->text().startsWith(t(QStringLiteral("updates_success"))),
                qPrintable(ui(w).updates.update_status_label->text()));
            QCOMPARE(ui(w).updates.last_update_label->text(), QStringLiteral("2024-03-31 02:15"));
        }
        // A null value means that TZ was not set at all, which is not the same as set to an empty
        // text, so each case is restored in its own way.
        if (old_tz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", old_tz);
        tzset();
    }

    void private_mirror_field()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::UpdatesPage });
        // The field and its error label are found by object name, so those names must stay as they
        // are.
        auto *edit = w.findChild<QLineEdit *>(QStringLiteral("privateMirrorEdit"));
        auto *error = w.findChild<QLabel *>(QStringLiteral("privateMirrorError"));
        QVERIFY(edit && error);
        QCOMPARE(edit->text(), QString());
        QCOMPARE(edit->placeholderText(), t(QStringLiteral("updates_private_mirror_hint")));
        // Inside the automatic-update box, below its other options.
        QWidget *auto_group = ui(w).updates.auto_update_check->parentWidget();
        QCOMPARE(edit->parentWidget(), auto_group);
        QLayout *column = auto_group->layout();
        // -1 means not found. Each row of the box is a layout of its own, so the loop looks for
        // the row holding the spin box and the one holding the field; the higher index is the
        // lower row.
        int interval_at = -1, mirror_at = -1;
        for (int i = 0; i < column->count(); ++i) {
            QLayoutItem *item = column->itemAt(i);
            if (item->layout() && item->layout()->indexOf(ui(w).updates.update_interval_spin) >= 0)
                interval_at = i;
            if (item->layout() && item->layout()->indexOf(edit) >= 0)
                mirror_at = i;
        }
        QVERIFY(interval_at >= 0);
        QVERIFY(mirror_at > interval_at);
        // Building the page must not save anything, so there is no settings file yet.
        QVERIFY(!QFileInfo::exists(config.config_file));

        // Plain http is refused. setText alone counts as no entry by the user, hence the Return
        // key; the error appears and the setting keeps its empty value.
        edit->setText(QStringLiteral("http://mirror.example.com"));
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(!error->isHidden());
        QCOMPARE(error->text(), t(QStringLiteral("updates_private_mirror_invalid")));
        QCOMPARE(config.get("private_mirror"), json(""));

        // The spaces around the address are cut off before it is checked and stored. The value is
        // compared in memory and in the file, so it was saved at once.
        edit->setText(QStringLiteral(" https://mirror.example.com/clamav "));
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(error->isHidden());
        QCOMPARE(config.get("private_mirror"), json("https://mirror.example.com/clamav"));
        QCOMPARE(read_json_file(config.config_file)["private_mirror"], json("https://mirror.example.com/clamav"));

        // An empty field is a valid entry that removes the mirror.
        edit->clear();
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(config.get("private_mirror"), json(""));
        // Even the refused address opened no dialog; the label beside the field is the only
        // message.
        QVERIFY(MessageBox::shown().isEmpty());

        // A stored mirror is shown when the page is built.
        QVERIFY(config.set("private_mirror", "https://cache.lan"));
        // A second window on the same settings, so its field can have the address from the store
        // alone.
        MainWindow again(config);
        open_pages(again, { MainWindow::UpdatesPage });
        QCOMPARE(again.findChild<QLineEdit *>(QStringLiteral("privateMirrorEdit"))->text(),
            QStringLiteral("https://cache.lan"));
    }

    void controls_show_the_store_clamped()
    {
        TestHome home;
        Config config;
        QVERIFY(config.set("auto_update_definitions", false));
        QVERIFY(config.set("update_interval_hours", 500));
        // The file's bytes are kept to prove below that showing a value out of range does not
        // rewrite it.
        const QByteArray before = read_all(config.config_file);
        MainWindow w(config);
        open_pages(w, { MainWindow::UpdatesPage });
        QVERIFY(!ui(w).updates.auto_update_check->isChecked());
        QCOMPARE(ui(w).updates.update_interval_spin->minimum(), 1);
        QCOMPARE(ui(w).updates.update_interval_spin->maximum(), 168);
        // The stored 500 is above the maximum of 168 hours, which is 7 days of 24, so the spin box
        // shows 168.
        QCOMPARE(ui(w).updates.update_interval_spin->value(), 168);
        // Building wrote nothing; the stored 500 holds until a save.
        QCOMPARE(read_all(config.config_file), before);
        QCOMPARE(config.get("update_interval_hours"), json(500));
        // Changing the check box saves both controls together, so the interval shown, 168, now
        // replaces the stored 500.
        ui(w).updates.auto_update_check->setChecked(true);
        QCOMPARE(config.get("update_interval_hours"), json(168));
        QCOMPARE(config.get("auto_update_definitions"), json(true));
    }

    void update_states_and_colours()
    {
        TestHome home;
        Config config;
        {
            // The block ends this window before a second one is built on the same settings with
            // another mirror.
            MainWindow w(config, test_updater(QStringLiteral("404")));
            open_pages(w, { MainWindow::UpdatesPage });
            QSignalSpy notifications(&w, &MainWindow::notification_shown);

            // A failure first: red, with the updater's own message, in the window's language.
            // While it runs, the button cancels it.
            ui(w).updates.update_btn->click();
            // The button stays enabled during the run, because it is the way to cancel; its text
            // changes instead.
            QVERIFY(ui(w).updates.update_btn->isEnabled());
            QCOMPARE(ui(w).updates.update_btn->text(), t(QStringLiteral("updates_cancel")));
            QCOMPARE(ui(w).updates.update_status_label->text(), t(QStringLiteral("updates_downloading")));
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
            QVERIFY(ui(w).updates.update_btn->isEnabled());
            QCOMPARE(ui(w).updates.update_btn->text(), QStringLiteral("🔄 ") + t(QStringLiteral("updates_update_now")));
            QCOMPARE(ui(w).updates.update_status_label->styleSheet(), QStringLiteral("color: #F44336;"));
            // The updater's report goes into the translated sentence as its "error" value. The
            // mirror answers 404 for each of the three files, and each is listed with its reason.
            QCOMPARE(ui(w).updates.update_status_label->text(),
                t(QStringLiteral("updates_failed"),
                    { { QStringLiteral("error"),
                        QStringLiteral("The definitions could not be updated. Errors: "
                                       "main.cvd: not updated (404 Not Found); daily.cvd: not updated (404 Not Found); "
                                       "bytecode.cvd: not updated (404 Not Found)") } }));
            // A failed update leaves the last update at "never", and since it was started from
            // this page no notification appears.
            QCOMPARE(ui(w).updates.last_update_label->text(), t(QStringLiteral("dashboard_never")));
            QCOMPARE(notifications.count(), 0);

            // Asked again: while it runs the label keeps the colour of the last outcome.
            w.update_definitions();
            QVERIFY(w.is_update_running());
            // The red of the first failure is gone during the second run: the label's style sheet
            // is empty until there is a new outcome.
            QCOMPARE(ui(w).updates.update_status_label->styleSheet(), QString());
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
            QCOMPARE(notifications.count(), 0);

            // Started from the dashboard or the tray: the running state shows there, and
            // the failure is notified.
            QPushButton *round = nullptr;
            // The round dashboard button is recognised by the line break after its sign; the
            // page's button has a space there.
            for (QPushButton *button : w.findChildren<QPushButton *>())
                if (button->text().startsWith(QStringLiteral("🔄\n")))
                    round = button;
            QVERIFY(round);
            round->click();
            QVERIFY(w.is_update_running());
            QVERIFY(round->isEnabled());
            QCOMPARE(round->text(), QStringLiteral("🔄\n") + t(QStringLiteral("updates_cancel")));
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
            QVERIFY(round->isEnabled());
            QCOMPARE(round->text(), QStringLiteral("🔄\n") + t(QStringLiteral("updates_update_now")));
            // Asked for from the dashboard, the same failure does give a notification, whose body
            // is the very text of the page's status label.
            QCOMPARE(notifications.count(), 1);
            QCOMPARE(notifications.at(0).at(0).toString(), t(QStringLiteral("notification_update_failed_title")));
            QCOMPARE(notifications.at(0).at(1).toString(), ui(w).updates.update_status_label->text());

            QVERIFY(ui(w).shell.tray_update_action);
            // The tray entry behaves differently from the buttons: it is disabled during the run
            // and says that it is checking, and does not offer to cancel.
            ui(w).shell.tray_update_action->trigger();
            QVERIFY(!ui(w).shell.tray_update_action->isEnabled());
            QCOMPARE(ui(w).shell.tray_update_action->text(), t(QStringLiteral("updates_checking")));
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
            QVERIFY(ui(w).shell.tray_update_action->isEnabled());
            QCOMPARE(ui(w).shell.tray_update_action->text(), t(QStringLiteral("tray_update")));
            // The count includes the one from the round button, so the tray's own notification is
            // at index 1.
            QCOMPARE(notifications.count(), 2);
            QCOMPARE(notifications.at(1).at(0).toString(), t(QStringLiteral("notification_update_failed_title")));
        }

        // A partial download is a warning that names every file, with its own
        // notification; the signatures it brought are in use at once.
        // Only the program's own database counts, so the dashboard starts at "no signatures".
        MainWindowOptions options = test_updater(QStringLiteral("mixed"));
        // An empty list, not a missing one: no engine folder is searched, so signatures installed
        // on the machine cannot change the result.
        options.engine_database_dirs = QStringList();
        MainWindow w(config, options);
        QSignalSpy notifications(&w, &MainWindow::notification_shown);
        QCOMPARE(ui(w).dashboard.status_reason_label->text(), t(QStringLiteral("dashboard_no_signatures")));
        open_pages(w, { MainWindow::UpdatesPage });
        // The state before the update is pinned down here, so that the change checked at the end
        // is known to come from the download.
        QCOMPARE(ui(w).updates.definitions_version_label->text(), t(QStringLiteral("updates_definitions_none")));
        w.update_definitions();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
        // One good, one forged, one missing.
        const QString partial = QStringLiteral("Some definitions could not be updated\nPartial update: 1/3 files\n"
                                               "main.cvd: updated to version 27001\n"
                                               "daily.cvd: not updated (the content does not match the MD5 in its "
                                               "header (download cut short or damaged))\n"
                                               "bytecode.cvd: not updated (404 Not Found)");
        // The first line is the warning, the second counts the successes, and then comes each file
        // with its version or its reason. One success among three is enough for a partial result.
        QCOMPARE(ui(w).updates.update_status_label->text(), partial);
        // Orange marks the warning, where the complete failure above was red.
        QCOMPARE(ui(w).updates.update_status_label->styleSheet(), QStringLiteral("color: #FF9800;"));
        // A partial update counts as an update: its time is stored with microseconds, 789 as
        // ".000789", and shown cut to the minute.
        QCOMPARE(ui(w).updates.last_update_label->text(), QStringLiteral("2024-05-10 12:34"));
        QCOMPARE(config.get_string("last_definition_update"), QStringLiteral("2024-05-10T12:34:56.000789"));
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(notifications.at(0).at(0).toString(), t(QStringLiteral("notification_update_partial_title")));
        QCOMPARE(notifications.at(0).at(1).toString(), partial);
        // The files that failed are due again at the next hourly check, long before the interval.
        QVERIFY(ui(w).parts.updater->needs_update());
        // The file that arrived is not due any more; the other two are, in their usual order.
        QCOMPARE(ui(w).parts.updater->files_due(),
            QStringList({ QStringLiteral("daily.cvd"), QStringLiteral("bytecode.cvd") }));
        // The worker is running as soon as this returns, so the next line can check it without
        // waiting.
        tick_hourly_check(w);
        QVERIFY(w.is_update_running());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
        // Only the files that failed were asked for again, and failed again.
        QVERIFY2(ui(w).updates.update_status_label->text().contains(
                     QStringLiteral("The definitions could not be updated. Errors: daily.cvd: not updated (")),
            qPrintable(ui(w).updates.update_status_label->text()));
        // Failing again does not take a file off the list, so the next check will ask once more.
        QCOMPARE(ui(w).parts.updater->files_due(),
            QStringList({ QStringLiteral("daily.cvd"), QStringLiteral("bytecode.cvd") }));
        // The dashboard sees the new signatures at once.
        QVERIFY(ui(w).dashboard.status_reason_label->text() != t(QStringLiteral("dashboard_no_signatures")));
        // The version label now names the installed signatures, though the second run brought
        // nothing: the file from the first one stays in use.
        QCOMPARE(ui(w).updates.definitions_version_label->text(), t(QStringLiteral("updates_definitions_clamav")));
        // The worker is released once its thread has ended.
        QTRY_VERIFY(ui(w).update_thread().isNull());
    }

    // A mirror frozen at one version: the update finds everything current and
    // records that it asked, but ten-day-old signatures are a warning everywhere.
    void same_version_update_with_old_signatures()
    {
        TestHome home;
        Config config;
        // Ten days after the build date of the test signatures, which is where the 10 in the
        // expected texts comes from.
        Clock::set_override([] { return LocalDateTime { QDate(2024, 5, 20), QTime(12, 0, 0), 0 }; });
        MainWindowOptions options = test_updater(QStringLiteral("plain"));
        options.engine_database_dirs = QStringList();
        // The program's own database lies inside the home's settings folder, so the files are put
        // there before the window looks for them.
        const QString db = config.config_dir + QStringLiteral("/clamav_db/");
        // What the mirror serves, built on 10 May 2024.
        for (const char *name : { "main.cvd", "daily.cvd", "bytecode.cvd" })
            test::write_file(db + QLatin1String(name), test::test_cvd(27001));
        MainWindow w(config, options);
        QSignalSpy notifications(&w, &MainWindow::notification_shown);
        // Watches for the signal that would announce new files; it must stay silent when nothing
        // was replaced.
        QSignalSpy signatures_changed(&w, &MainWindow::signatures_changed);
        open_pages(w, { MainWindow::UpdatesPage });
        const QString old = t(QStringLiteral("dashboard_signatures_old"), { { QStringLiteral("days"), 10 } });
        // The warning is there before any update, so what follows shows that an update without
        // newer files does not remove it.
        QCOMPARE(ui(w).dashboard.status_reason_label->text(), old);
        QCOMPARE(ui(w).dashboard.signature_age_label->text(),
            t(QStringLiteral("updates_signatures_age"),
                { { QStringLiteral("date"), QStringLiteral("2024-05-10") }, { QStringLiteral("days"), 10 } }));

        w.update_definitions();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
        // The age warning comes first and the updater's report after it, with a line for each
        // file.
        QCOMPARE(ui(w).updates.update_status_label->text(),
            old
                + QStringLiteral("\nNo newer signatures were available: nothing was changed.\n"
                                 "main.cvd: already current (version 27001)\n"
                                 "daily.cvd: already current (version 27001)\n"
                                 "bytecode.cvd: already current (version 27001)"));
        // The update itself succeeded, yet the colour is the warning's orange, because the
        // signatures are still old.
        QCOMPARE(ui(w).updates.update_status_label->styleSheet(), QStringLiteral("color: #FF9800;"));
        // The time is stored although nothing was downloaded: it records when the mirror was
        // asked. With 0 microseconds the text has no fraction.
        QCOMPARE(config.get_string("last_definition_update"), QStringLiteral("2024-05-20T12:00:00"));
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(notifications.at(0).at(0).toString(), t(QStringLiteral("notification_signatures_old_title")));
        // The update time is new; the status still goes by the signatures' age.
        QCOMPARE(ui(w).dashboard.status_reason_label->text(), old);
        QCOMPARE(ui(w).dashboard.status_label->text(), t(QStringLiteral("status_at_risk")));
        QVERIFY(ui(w).updates.update_signature_age_label->text().endsWith(old));
        QCOMPARE(ui(w).updates.update_signature_age_label->styleSheet(), QStringLiteral("color: #FF9800;"));
        // Nothing was rewritten, and nothing needs reloading.
        QCOMPARE(read_all(db + QStringLiteral("daily.cvd")), test::test_cvd(27001));
        // No signal, since the files on disk are the ones in use already.
        QCOMPARE(signatures_changed.count(), 0);
    }

    void signature_age_data()
    {
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("stale");
        QTest::newRow("the day it was built") << "2024-05-10T23:00:00"
                                              << "2024-05-10 — 0 days old" << false;
        // The age counts whole days of 24 hours from the moment of the build, not dates. Midnight
        // on 12 May is two dates later but less than 48 hours after a build during 10 May, so it
        // is 1 day.
        QTest::newRow("one day: the singular") << "2024-05-12T00:00:00"
                                               << "2024-05-10 — 1 day old" << false;
        // The limit itself is still fine: 7 days give no warning, 8 days do.
        QTest::newRow("seven days: not yet stale") << "2024-05-17T12:30:00"
                                                   << "2024-05-10 — 7 days old" << false;
        QTest::newRow("eight days: stale") << "2024-05-18T12:30:00"
                                           << "2024-05-10 — 8 days old" << true;
        // With the clock nine days before the build the age would be negative; it is shown as 0
        // and not as stale.
        QTest::newRow("clock behind the build") << "2024-05-01T00:00:00"
                                                << "2024-05-10 — 0 days old" << false;
    }

    void signature_age()
    {
        QFETCH(QString, now);
        QFETCH(QString, shown);
        QFETCH(bool, stale);
        TestHome home;
        Config config;
        // Replaces the time set in init() and comes before the window, which works out the age
        // while it is built.
        test::set_clock(now);
        // One daily file is enough to give the database a date.
        test::write_file(config.config_dir + QStringLiteral("/clamav_db/daily.cvd"), test::test_cvd(27001));
        MainWindowOptions options;
        options.engine_database_dirs = QStringList();
        MainWindow w(config, options);
        open_pages(w, { MainWindow::UpdatesPage });
        QCOMPARE(ui(w).dashboard.signature_age_label->text(), QStringLiteral("Signatures from ") + shown);
        // Just the beginning is compared, because the page's label may go on with the warning
        // while the dashboard's does not.
        QCOMPARE(
            ui(w).updates.update_signature_age_label->text().startsWith(ui(w).dashboard.signature_age_label->text()),
            true);
        // Colour and dashboard reason must both agree with `stale`, so neither can warn without
        // the other.
        QCOMPARE(ui(w).updates.update_signature_age_label->styleSheet().contains(QStringLiteral("#FF9800")), stale);
        QCOMPARE(
            ui(w).dashboard.status_reason_label->text().startsWith(QStringLiteral("The virus signatures are")), stale);
    }

    void worker_reports_an_error_let_through()
    {
        TestHome home;
        Config config;
        MainWindow w(config, test_updater(QStringLiteral("plain")));
        // A folder now stands where the settings file belongs, so the file cannot be written. It
        // is made after the window, which was built with working settings.
        QVERIFY(QDir().mkpath(config.config_file));  // every save of the settings now fails
        // A second worker on the window's own updater, started by the test itself, so the result
        // can be read as sent and not as the window words it.
        UpdateThread worker(*ui(w).parts.updater);
        QSignalSpy finished(&worker, &UpdateThread::update_ended);
        QSignalSpy progress(&worker, &UpdateThread::progress);
        worker.start();
        // This blocks the thread without running its event loop. The spies have their entries all
        // the same, because they record in the thread that emits.
        QVERIFY(worker.wait(60000));
        QCOMPARE(progress.count(), 1);
        QCOMPARE(
            update_progress_text(progress.at(0).at(0).value<UpdateStage>()), t(QStringLiteral("updates_checking")));
        QCOMPARE(finished.count(), 1);
        // The result travels inside a QVariant as the signal's first argument, so it is taken out
        // by type.
        const UpdateResult result = finished.at(0).at(0).value<UpdateResult>();
        QCOMPARE(result.state, UpdateState::Failed);
        // The error did not end the worker silently: it arrives as a failed result whose text
        // names the file that could not be written.
        QVERIFY(update_report_text(result).contains(config.config_file));
    }

    void second_request_and_quit_during_an_update()
    {
        TestHome home;
        Config config;
        QTemporaryDir bin;
        const QString pid_file = bin.filePath(QStringLiteral("pid"));
        // This freshclam never finishes by itself in time. It writes its process number to a
        // temporary file and renames it, so the file is complete once it exists. exec puts sleep
        // in the shell's place under the same number, so that number stands for the running
        // process.
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "echo $$ > '" + pid_file.toUtf8() + ".tmp'; mv '" + pid_file.toUtf8() + ".tmp' '" + pid_file.toUtf8()
                + "'; exec sleep 600\n");
        MainWindow w(config, test_updater(QStringLiteral("plain"), bin.path()));

        w.update_definitions();
        // The guarded pointer becomes null when the worker is deleted, so it can still be asked
        // after the quit.
        QPointer<UpdateThread> running = ui(w).update_thread();
        QVERIFY(running);
        // Quitting before freshclam runs would test nothing, so the test waits for its process
        // file.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pid_file), 20000);
        // Dashboard, tray or the hourly check asking again: nothing new starts.
        w.update_definitions();
        // The same worker as before: a second request during a run is ignored and does not replace
        // it.
        QCOMPARE(ui(w).update_thread().data(), running.data());
        QVERIFY(running->isRunning());

        // Quitting ends freshclam and waits for the worker before the loop ends.
        w.quit_application();
        // Either state is right: the worker has ended, or it has ended and been deleted already.
        QVERIFY(running.isNull() || running->isFinished());
        const QString pid = QString::fromUtf8(read_all(pid_file)).trimmed();
        // On Linux a process has a folder under /proc as long as it exists, so a missing folder
        // proves that freshclam is gone and was collected by its parent.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + pid));
        // Nothing was downloaded once the quit had begun.
        QVERIFY(!QFileInfo::exists(ui(w).parts.updater->database_dir + QStringLiteral("/main.cvd")));
    }

    // Cancel on the page (or the dashboard) ends a running freshclam within a second,
    // installs nothing, and the next update runs as usual.
    void cancel_from_the_page_and_the_dashboard()
    {
        TestHome home;
        Config config;
        QTemporaryDir bin;
        const QString pid_file = bin.filePath(QStringLiteral("pid"));
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "echo $$ > '" + pid_file.toUtf8() + ".tmp'; mv '" + pid_file.toUtf8() + ".tmp' '" + pid_file.toUtf8()
                + "'; exec sleep 600\n");
        MainWindow w(config, test_updater(QStringLiteral("plain"), bin.path()));
        // Both pages are opened, as the test presses buttons on each.
        open_pages(w, { MainWindow::UpdatesPage, MainWindow::DashboardPage });
        QPushButton *round = nullptr;
        for (QPushButton *button : w.findChildren<QPushButton *>())
            if (button->text().startsWith(QStringLiteral("🔄\n")))
                round = button;
        QVERIFY(round);
        // Both rounds start the update with the page's button; just the button that cancels
        // differs. The second round also proves that an update can start after a cancelled one.
        for (QPushButton *cancel : { ui(w).updates.update_btn, round }) {
            // The file of the round before would end the wait below at once, before the new
            // freshclam runs.
            QFile::remove(pid_file);
            ui(w).updates.update_btn->click();
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pid_file), 20000);
            // The two buttons have different signs in front, so just the end of the text is
            // compared.
            QCOMPARE(cancel->text().endsWith(t(QStringLiteral("updates_cancel"))), true);
            QElapsedTimer clock;
            clock.start();
            cancel->click();
            // The wait allows 5 seconds but the next line demands less than one, so a slow cancel
            // fails with the time it took.
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 5000);
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(ui(w).updates.update_status_label->text(), t(QStringLiteral("updates_result_cancelled")));
            const QString pid = QString::fromUtf8(read_all(pid_file)).trimmed();
            QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + pid));
            QVERIFY(!QFileInfo::exists(ui(w).parts.updater->database_dir + QStringLiteral("/main.cvd")));
            // A cancelled update does not count: the time of the last one stays null.
            QCOMPARE(config.get("last_definition_update"), json(nullptr));
            QCOMPARE(ui(w).updates.update_btn->text(), QStringLiteral("🔄 ") + t(QStringLiteral("updates_update_now")));
        }
    }

    void hourly_check_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("starts");
        // The check needs both: updates switched on and something due. The one missing
        // combination, off and fresh, would add nothing to the first row.
        QTest::newRow("off, stale") << false << true << false;
        QTest::newRow("on, fresh") << true << false << false;
        QTest::newRow("on, stale") << true << true << true;
    }

    void hourly_check()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, stale);
        QFETCH(bool, starts);
        TestHome home;
        Config config;
        QVERIFY(config.set("auto_update_definitions", automatic));
        // Fresh means that the last update was just now and a daily file is in place. The stale
        // rows leave the home empty, without either.
        if (!stale) {
            QVERIFY(config.set("last_definition_update", format_iso(kNow).toStdString()));
            test::write_file(config.config_dir + QStringLiteral("/clamav_db/daily.cvd"), "ClamAV-VDB:");
        }
        MainWindow w(config, test_updater(QStringLiteral("404")));
        // Only the hourly timer drives the check; nothing starts with the window.
        QCOMPARE(ui(w).shell.update_timer->interval(), 3600000);
        QVERIFY(ui(w).update_thread().isNull());
        tick_hourly_check(w);
        // Whether a worker exists right after the tick tells whether the check started an update.
        QCOMPARE(!ui(w).update_thread().isNull(), starts);
        // Lets a started update end, here with the mirror's 404, before the window and its home
        // are taken down. In the other rows it passes at once.
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
    }
};

QTEST_MAIN(TestUpdatesPage)
#include "test_updates_page.moc"
