#include "support/notification_server.h"
#include "utils/desktop_notifier.h"

#include <QDBusConnection>
#include <QtTest>

using namespace tolvane;
using tolvane::test::ReceivedNotification;
using tolvane::test::StandInNotificationServer;

// Runs on a private session bus (dbus-run-session), where the test decides whether a
// notification service is there.
class TestDesktopNotifier : public QObject {
    Q_OBJECT

    DesktopNotifier::Identity identity() const
    {
        // The first string arrives as the application name. The other two are equal, so the checks
        // on the icon and on the desktop-entry hint cannot tell which of them was used.
        return { QStringLiteral("Tolvane Antivirus"), QStringLiteral("org.tolvane.Antivirus"),
            QStringLiteral("org.tolvane.Antivirus") };
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase makes Qt Test skip all the test functions, not just this one.
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus: the test runs under dbus-run-session (Debian: dbus)");
    }

    void reaches_the_service_while_it_is_there()
    {
        // Created before any server exists, so the later success shows that a service appearing
        // afterwards is noticed.
        DesktopNotifier notifier(identity());
        QVERIFY(!notifier.is_available());
        QVERIFY(!notifier.notify(QStringLiteral("none"), QStringLiteral("listens")));

        StandInNotificationServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY(notifier.is_available());
        QVERIFY(notifier.notify(QStringLiteral("Threat detected"), QStringLiteral("Eicar-Test-Signature"), 5000));
        QTRY_COMPARE(server.received().size(), 1);
        const ReceivedNotification n = server.received().at(0);
        QCOMPARE(n.app_name, QStringLiteral("Tolvane Antivirus"));
        QCOMPARE(n.app_icon, QStringLiteral("org.tolvane.Antivirus"));
        QCOMPARE(n.summary, QStringLiteral("Threat detected"));
        QCOMPARE(n.body, QStringLiteral("Eicar-Test-Signature"));
        // Zero asks for a new notification instead of replacing one already shown.
        QCOMPARE(n.replaces_id, 0u);
        QCOMPARE(n.expire_timeout, 5000);
        QCOMPARE(n.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("org.tolvane.Antivirus"));

        // The daemon goes away: the caller is told, so it can fall back to the tray.
        server.stop();
        // Polled, since the notifier may learn of the departure only once the event loop runs.
        QTRY_VERIFY(!notifier.is_available());
        QVERIFY(!notifier.notify(QStringLiteral("gone"), QStringLiteral("again")));
    }

    void body_text_stays_plain_text_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        const QString name = QStringLiteral("<b>x</b> & \"y\".exe");
        QTest::newRow("plain service") << QStringList { QStringLiteral("body") } << name;
        QTest::newRow("markup service") << QStringList { QStringLiteral("body"), QStringLiteral("body-markup") }
                                        << QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;.exe");
    }

    void body_text_stays_plain_text()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        StandInNotificationServer server(capabilities);
        QVERIFY(server.start());
        DesktopNotifier notifier(identity());
        // Sent twice, because a single notification could not show that the capability answer is
        // reused.
        for (int i = 0; i < 2; ++i)
            QVERIFY(notifier.notify(QStringLiteral("t"), QStringLiteral("<b>x</b> & \"y\".exe")));
        QTRY_COMPARE(server.received().size(), 2);
        QCOMPARE(server.received().at(0).body, body);
        QCOMPARE(server.received().at(0).summary, QStringLiteral("t"));
        // Asked once per running service, not once per notification.
        QCOMPARE(server.capability_requests(), 1);
    }

    void a_restarted_service_is_asked_again()
    {
        // One notifier outlives the first server, so an answer remembered from it would leave the
        // ampersand unescaped for the second.
        DesktopNotifier notifier(identity());
        {
            StandInNotificationServer plain;
            QVERIFY(plain.start());
            QVERIFY(notifier.notify(QStringLiteral("t"), QStringLiteral("a & b")));
            QTRY_COMPARE(plain.received().size(), 1);
            QCOMPARE(plain.received().at(0).body, QStringLiteral("a & b"));
        }
        StandInNotificationServer markup({ QStringLiteral("body"), QStringLiteral("body-markup") });
        QVERIFY(markup.start());
        QVERIFY(notifier.notify(QStringLiteral("t"), QStringLiteral("a & b")));
        QTRY_COMPARE(markup.received().size(), 1);
        QCOMPARE(markup.received().at(0).body, QStringLiteral("a &amp; b"));
        QCOMPARE(markup.capability_requests(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "test_desktop_notifier.moc"
