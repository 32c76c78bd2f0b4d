// The one resident engine: started when first needed, shared by scans and protection,
// kept while held, stopped once idle, started again when a scan setting changes.
#include "realtime/engine_host.h"
#include "realtime/resident_engine.h"
#include "support/realtime_fixture.h"
#include "support/test_files.h"

using namespace tolvane;
using namespace tolvane::test;

namespace {

QString conf_of(const Fixture &f)
{
    return f.config->config_dir + QStringLiteral("/clamd.conf");
}

// The engine's verdict on one file, through `engine`.
QByteArray verdict(ResidentEngine &engine, const QString &file)
{
    QByteArray line;
    engine.scan_files(
        { QFile::encodeName(file) }, {}, [&line](const QByteArray &, const QByteArray &answer) { line = answer; });
    return line;
}

}  // namespace

class TestEngineHost : public QObject {
    Q_OBJECT

private slots:
    void scans_share_one_engine_that_stops_when_idle()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f;
        EngineHost host(*f.scanner, *f.config, { Fixture::clamd(), true, /*idle_stop_ms=*/300 });
        QCOMPARE(host.launches(), 0);
        QVERIFY(!host.engine());

        EngineHost::Use first = host.acquire();
        QVERIFY(first);
        QVERIFY(first.engine->wait_until_ready({}, 60000));
        const QString eicar = write_eicar(f.home.path() + QStringLiteral("/bad.com"));
        QVERIFY2(verdict(*first.engine, eicar).endsWith(" FOUND"), "the engine does not know the test signature");

        // A second user while the first holds it, and one right after: nothing loads again.
        EngineHost::Use second = host.acquire();
        QCOMPARE(second.engine, first.engine);
        first = {};
        second = {};
        EngineHost::Use third = host.acquire();
        QCOMPARE(third.engine, host.engine());
        QVERIFY(third.engine->is_up());
        QCOMPARE(host.launches(), 1);
        QCOMPARE(processes_naming(conf_of(f)), 1);

        // Held, it stays well past the idle time; let go, it goes.
        QTest::qWait(600);
        QVERIFY(third.engine->is_up());
        const std::shared_ptr<ResidentEngine> released = third.engine;
        third = {};
        QTRY_VERIFY_WITH_TIMEOUT(!host.engine(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(processes_naming(conf_of(f)), 0, 10000);
        QVERIFY(!released->is_up());

        // The next scan starts it again, in a fresh private folder.
        EngineHost::Use again = host.acquire();
        QVERIFY(again);
        QVERIFY(again.engine->wait_until_ready({}, 60000));
        QCOMPARE(host.launches(), 2);
        QVERIFY(again.engine->socket_path() != released->socket_path());
        QVERIFY(!QFileInfo::exists(QFileInfo(released->socket_path()).absolutePath()));
    }

    // Protection holds the engine a scan started (and the other way round): one process.
    void protection_and_scans_use_the_same_engine()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture probe;  // only for its scanner and settings
        RealtimeOptions options;
        auto host = std::make_shared<EngineHost>(
            *probe.scanner, *probe.config, EngineHostOptions { Fixture::clamd(), true, 300 });
        options.engine_host = host;
        options.removable_roots = { probe.media };
        RealtimeProtection protection(
            *probe.scanner, *probe.config, [](const ThreatEvent &) {}, options);

        EngineHost::Use scan = host->acquire();
        QVERIFY(scan);
        QVERIFY(protection.start().ok);
        QCOMPARE(protection.resident_engine(), scan.engine);
        QVERIFY(scan.engine->wait_until_ready({}, 60000));
        QCOMPARE(host->launches(), 1);
        QCOMPARE(processes_naming(conf_of(probe)), 1);

        // The scan ends: protection keeps it. Protection stops: idle, then gone.
        scan = {};
        QTest::qWait(600);
        QVERIFY(host->engine() && host->engine()->is_up());
        protection.stop();
        QVERIFY(!protection.resident_engine());
        QTRY_VERIFY_WITH_TIMEOUT(!host->engine(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(processes_naming(conf_of(probe)), 0, 10000);
        QCOMPARE(host->launches(), 1);
    }

    void a_changed_scan_setting_starts_the_engine_again()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f;
        EngineHost host(*f.scanner, *f.config, { Fixture::clamd(), true, 60000 });
        EngineHost::Use use = host.acquire();
        QVERIFY(use && use.engine->wait_until_ready({}, 60000));
        QVERIFY(read_all(conf_of(f)).contains("ScanArchive yes\n"));
        // One copy of the signatures, also while new ones are loaded.
        QVERIFY(read_all(conf_of(f)).contains("ConcurrentDatabaseReload no\n"));

        QVERIFY(f.config->set("scan_archives", false));
        QTRY_VERIFY_WITH_TIMEOUT(host.launches() == 2 && host.engine() && host.engine()->is_up(), 60000);
        QVERIFY(host.has_current_settings());
        QVERIFY(read_all(conf_of(f)).contains("ScanArchive no\n"));
        QVERIFY(!use.engine->is_up());
        QCOMPARE(processes_naming(conf_of(f)), 1);
    }

    void no_engine_where_clamd_cannot_run_data()
    {
        QTest::addColumn<QString>("clamd");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("clamd missing") << QStringLiteral("/nonexistent/clamd") << true;
        QTest::newRow("switched off") << Fixture::clamd() << false;
    }
    void no_engine_where_clamd_cannot_run()
    {
        QFETCH(QString, clamd);
        QFETCH(bool, enabled);
        Fixture f;
        EngineHost host(*f.scanner, *f.config, { clamd, enabled, 300 });
        const EngineHost::Use use = host.acquire();
        QVERIFY(!use);
        QVERIFY(!use.hold);
        QVERIFY(!host.engine());
        QCOMPARE(host.launches(), 0);
    }

    // A clamd that cannot load its signatures: the scan is told at once (it then uses
    // clamscan), and the next scan tries again.
    void an_engine_that_fails_to_load_is_tried_again_by_the_next_scan()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f;
        write_file(f.scanner->database_dir + QStringLiteral("/broken.hdb"), "not a signature line\n");
        EngineHost host(*f.scanner, *f.config, { Fixture::clamd(), true, 60000 });
        EngineHost::Use use = host.acquire();
        QVERIFY(use);
        QVERIFY(!use.engine->wait_until_ready({}, 60000));
        QTRY_VERIFY_WITH_TIMEOUT(!host.engine(), 10000);
        use = {};

        QVERIFY(QFile::remove(f.scanner->database_dir + QStringLiteral("/broken.hdb")));
        use = host.acquire();
        QVERIFY(use && use.engine->wait_until_ready({}, 60000));
        QCOMPARE(host.launches(), 2);
    }

    // Without a scratch folder the engine answers "OK" for files it never read (seen
    // with a folder removed under it): such an engine is not asked at all.
    void an_engine_without_its_scratch_folder_is_not_asked_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("folder removed") << QStringLiteral("removed");
        // What the engine prints then; the folder check cannot see every cause.
        QTest::newRow("engine says so") << QStringLiteral("said");
    }
    void an_engine_without_its_scratch_folder_is_not_asked()
    {
        QFETCH(QString, failure);
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        TestHome home;
        const QString db = home.make_dir(QStringLiteral("db"));
        make_test_database(db);
        ClamdSettings settings;
        settings.socket_path = make_private_dir(home.path()) + QStringLiteral("/clamd.sock");
        settings.database_dir = db;
        settings.temp_dir = home.make_dir(QStringLiteral("scratch"));
        settings.log_file = home.path() + QStringLiteral("/clamd.log");
        QString clamd = Fixture::clamd();
        if (failure == QStringLiteral("said")) {
            clamd = write_script(home.path() + QStringLiteral("/clamd"),
                "sleep 1; echo \"LibClamAV Error: Can't create temporary directory for scan: /x/1-scantemp.a.\"\n"
                "exec '" + QFile::encodeName(Fixture::clamd()) + "' \"$@\"\n");
        }
        ResidentEngineProcess process(clamd, home.path() + QStringLiteral("/clamd.conf"), settings);
        QString error;
        QVERIFY2(process.launch(&error), qPrintable(error));
        const auto engine = process.client();
        QTRY_VERIFY_WITH_TIMEOUT(engine->is_up(), 60000);
        const QString eicar = write_eicar(home.path() + QStringLiteral("/x.com"));
        if (failure == QStringLiteral("removed")) {
            QVERIFY(verdict(*engine, eicar).endsWith("FOUND"));
            QVERIFY(QDir(settings.temp_dir).removeRecursively());
        }
        QList<QByteArray> answers;
        const ResidentEngine::Result result = engine->scan_files(
            { QFile::encodeName(eicar) }, {}, [&](const QByteArray &, const QByteArray &line) { answers << line; });
        QVERIFY(!result.ok);
        QVERIFY(answers.isEmpty());
        QFile file(eicar);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!engine->descriptor_holds_threat(file.handle()).has_value());
        process.shutdown();
    }
};

QTEST_GUILESS_MAIN(TestEngineHost)
#include "test_engine_host.moc"
