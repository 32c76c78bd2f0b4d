// What the machine has installed must not change what the program (and its tests) see:
// the engine's database folders the environment names, and no session bus started
// behind the user's back.
#include "scanner/signature_database.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/platform.h"
#include "utils/session_bus.h"

#include <QDBusConnection>
#include <QLocalServer>
#include <QScopeGuard>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::test;

// Checks that two parts of the program take their view of the machine from the environment: the
// list of engine database folders and the session bus address. Each test is driven by the rows of
// its _data() twin. The folder test passes a changed Platform copy into the lookup, so the
// process's own environment is left alone. The bus test has to change the real process variables,
// because both the function under test and Qt read them, and puts them back when it ends.
class TestMachineIndependence : public QObject {
    Q_OBJECT

private slots:
    void engine_database_folders_follow_the_environment_data()
    {
        QTest::addColumn<QStringList>("named");  // folders, relative to the home; "-": the variable unset
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("signatures");
        // The variable is still inserted here, with nothing in it, and the result must be an empty
        // list: set but empty is not the same as unset.
        QTest::newRow("none named") << QStringList {} << false << false;
        QTest::newRow("a folder without signatures") << QStringList { "empty" } << false << false;
        QTest::newRow("the second of two holds some") << QStringList { "empty", "db" } << false << true;
        QTest::newRow("Windows list") << QStringList { "empty", "db" } << true << true;
    }
    void engine_database_folders_follow_the_environment()
    {
        QFETCH(QStringList, named);
        QFETCH(bool, windows);
        QFETCH(bool, signatures);
        TestHome home;
        home.make_dir(QStringLiteral("empty"));
        // Built for every row, also those that don't name it, so "a folder without signatures"
        // also shows that an unnamed neighbour is not picked up.
        make_test_database(home.make_dir(QStringLiteral("db")));
        QStringList folders;
        for (const QString &name : named)
            folders << home.path() + QLatin1Char('/') + name;
        Platform platform = Platform::current();
        // Only the copy changes, so the Windows row runs on any system.
        platform.os = windows ? Platform::Os::Windows : Platform::Os::Other;
        // With a home of /tmp/h, the last two rows give "/tmp/h/empty:/tmp/h/db" and
        // "/tmp/h/empty;/tmp/h/db".
        platform.environment.insert(
            kEngineDatabaseDirsVariable, folders.join(windows ? QLatin1Char(';') : QLatin1Char(':')));

        const QStringList dirs = default_engine_database_dirs(platform, QStringLiteral("/usr/bin/clamscan"));
        // Same folders, same order, and the one without signatures stays in the list.
        QCOMPARE(dirs, folders);
        // "own-db" is new and holds nothing, so a true can only come from the named folders.
        QCOMPARE(signatures_available(home.make_dir(QStringLiteral("own-db")), dirs), signatures);

        // Unset, the machine's own folders count.
        platform.environment.remove(kEngineDatabaseDirsVariable);
        // The Windows row must switch back too, as the path expected next is a Unix one.
        platform.os = Platform::Os::Other;
        QVERIFY(default_engine_database_dirs(platform, {}).contains(QStringLiteral("/var/lib/clamav")));
    }

    void no_session_bus_is_started_data()
    {
        QTest::addColumn<QString>("address");  // "-": unset
        QTest::addColumn<QString>("runtime_bus");  // what stands at $XDG_RUNTIME_DIR/bus: "socket", "file", "none"
        QTest::addColumn<QString>("expected");  // the address afterwards; "-": still unset
        QTest::newRow("address given") << "unix:path=/run/user/1000/bus"
                                       << "none"
                                       << "unix:path=/run/user/1000/bus";
        // Set but empty counts as given: it is left alone and no replacement is put in.
        QTest::newRow("empty address given") << ""
                                             << "none"
                                             << "";
        QTest::newRow("the session's bus socket") << "-"
                                                  << "socket"
                                                  << "-";
        // A file of the right name is not enough; only a socket keeps the variable unset.
        QTest::newRow("a plain file named bus") << "-"
                                                << "file" << kNoSessionBusAddress;
        QTest::newRow("no runtime folder") << "-"
                                           << "unset" << kNoSessionBusAddress;
    }
    void no_session_bus_is_started()
    {
        QFETCH(QString, address);
        QFETCH(QString, runtime_bus);
        QFETCH(QString, expected);
        const QByteArray old_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        // qgetenv() returns the same empty array for unset and for empty, so the flag is needed to
        // restore the right one.
        const bool had_address = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
        const bool had_runtime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        // A failed QVERIFY or QCOMPARE returns from the function at once; the guard restores the
        // variables on that way out too.
        auto restore = qScopeGuard([&] {
            had_address ? qputenv("DBUS_SESSION_BUS_ADDRESS", old_address) : qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            had_runtime ? qputenv("XDG_RUNTIME_DIR", old_runtime) : qunsetenv("XDG_RUNTIME_DIR");
        });

        TestHome home;
        const QString runtime = home.make_dir(QStringLiteral("run"));
        // Lives to the end of the test, since closing the server would remove its socket.
        QLocalServer server;
        if (runtime_bus == QStringLiteral("socket"))
            QVERIFY(server.listen(runtime + QStringLiteral("/bus")));
        else if (runtime_bus == QStringLiteral("file"))
            write_file(runtime + QStringLiteral("/bus"), "not a socket");
        if (runtime_bus == QStringLiteral("unset"))
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        if (address == QStringLiteral("-"))
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

        const bool set = keep_session_bus_from_autolaunching();
        // True is expected exactly when the placeholder address was put in, false when the
        // variable was left as found.
        QCOMPARE(set, expected == QLatin1String(kNoSessionBusAddress));
        if (expected == QStringLiteral("-")) {
            QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        } else {
            QVERIFY(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
            QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), expected);
        }
        if (set) {
            // Qt's session bus now reaches nothing, and starts nothing.
            const QString name = QStringLiteral("probe-%1").arg(QTest::currentDataTag());
            // A connection under its own name is opened afresh with the address just set, whereas
            // the shared sessionBus() could have been opened earlier with another.
            const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            QVERIFY(!bus.isConnected());
            QDBusConnection::disconnectFromBus(name);
        }
    }
};

QTEST_GUILESS_MAIN(TestMachineIndependence)
#include "test_machine_independence.moc"
