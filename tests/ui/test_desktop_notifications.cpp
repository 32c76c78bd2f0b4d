/*
 * Checks that a notification raised by the window reaches the desktop's notification service,
 * falls back to the tray when there is none, and stays away when switched off. One test follows
 * the whole path from a file dropped in a watched folder to the message received; the other calls
 * the window directly. Both compare what the service received with the window's own
 * notification_shown signal.
 */
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "support/notification_server.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "utils/config.h"

#include <QDBusConnection>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::test;

// Runs on a private session bus (dbus-run-session) with a stand-in notification service.
class TestDesktopNotifications : public QObject {
    Q_OBJECT

private slots:
    // Skipping here skips every test in the class, not just this function.
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus: the test runs under dbus-run-session (Debian: dbus)");
    }
    void init() { start_widget_test(); }

    // The service, the signatures and the watcher must all be ready before the test file is
    // written, so that its creation is noticed and the resulting message has somewhere to go.
    void a_realtime_threat_reaches_the_desktop()
    {
        StandInNotificationServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QSignalSpy shown(&w, &MainWindow::notification_shown);
        ui(w).realtime.realtime_toggle_btn->click();
        QVERIFY(ui(w).parts.realtime->is_running());
        write_eicar(downloads + QStringLiteral("/payload.com"));

        // Detection and delivery run outside this call, so the test polls until exactly one
        // message has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), 1, 15000);
        const ReceivedNotification n = server.received().at(0);
        QCOMPARE(n.app_name, QStringLiteral("Tolvane Antivirus"));
        QVERIFY(!n.app_icon.isEmpty());
        QCOMPARE(n.summary, t(QStringLiteral("notification_threat_title")));
        // The engine adds ".UNOFFICIAL" to signatures of a database it did not sign.
        const QString body = t(QStringLiteral("realtime_threat_quarantined"),
            { { QStringLiteral("threat"), QStringLiteral("Eicar-Test-Signature.UNOFFICIAL") },
                { QStringLiteral("file"), downloads + QStringLiteral("/payload.com") } });
        QCOMPARE(n.body, body);
        QCOMPARE(n.expire_timeout, 5000);
        QCOMPARE(shown.count(), 1);
        ui(w).parts.realtime->stop();
    }

    // at_service counts messages at the service and shown counts the window's signal. They differ
    // only for the balloon, which is signalled but never reaches a service.
    void the_setting_and_the_fallback_hold_data()
    {
        QTest::addColumn<bool>("service");
        QTest::addColumn<bool>("show_notifications");
        QTest::addColumn<int>("at_service");
        QTest::addColumn<int>("shown");
        QTest::newRow("service") << true << true << 1 << 1;
        QTest::newRow("service, switched off") << true << false << 0 << 0;
        // No service: the tray balloon, as before.
        QTest::newRow("tray balloon") << false << true << 0 << 1;
    }

    void the_setting_and_the_fallback_hold()
    {
        QFETCH(bool, service);
        QFETCH(bool, show_notifications);
        QFETCH(int, at_service);
        QFETCH(int, shown);
        StandInNotificationServer server;
        // Without start() the object exists but offers no service, which is the fallback case.
        if (service)
            QVERIFY(server.start());
        TestHome home;
        Config config;
        QVERIFY(config.set("show_notifications", show_notifications));
        MainWindow w(config);
        QSignalSpy spy(&w, &MainWindow::notification_shown);
        w.show_notification(
            t(QStringLiteral("notification_update_title")), t(QStringLiteral("notification_update_body")));
        // Checked without waiting, so the signal must be emitted during the call itself.
        QCOMPARE(spy.count(), shown);
        if (at_service)
            QTRY_COMPARE(server.received().size(), at_service);
        // Gives a late or duplicate message time to arrive. Rows expecting 0 depend on this, as
        // they have no arrival to wait for.
        QTest::qWait(200);
        QCOMPARE(server.received().size(), at_service);
        if (at_service)
            QCOMPARE(server.received().at(0).summary, t(QStringLiteral("notification_update_title")));
    }
};

QTEST_MAIN(TestDesktopNotifications)
#include "test_desktop_notifications.moc"
