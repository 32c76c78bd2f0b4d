/*
 * These tests check how MainWindow is put together, by giving it factories that make real parts
 * and record what they were handed. Made holds those records, and factories() builds the options
 * whose callbacks fill it in while the window is constructed. The tests then compare the records
 * with the window's own parts, call two of the recorded callbacks from a foreign thread, and keep
 * the engine host past the window's end. The callbacks hold Made by reference, so each test
 * declares it before the window.
 */
#include "realtime/engine_host.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "utils/config.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <thread>

using namespace tolvane;
using tolvane::test::TestHome;
using tolvane::test::ui;

namespace {
// What the window's factories were handed and made.
struct Made {
    // The raw pointers only observe: the factories hand the parts over as unique_ptr, so these
    // dangle once the window is gone.
    ClamAVScanner *scanner = nullptr;
    DefinitionUpdater *updater = nullptr;
    ClamAVScanner *host_scanner = nullptr;
    // The host's own engine adapter: the host may outlive the window's.
    std::unique_ptr<ClamAVScanner> kept_scanner;
    // Declared after kept_scanner because members are destroyed in reverse: the host, which refers
    // to that scanner, lets go first.
    std::shared_ptr<EngineHost> engine_host;
    RealtimeProtection *realtime = nullptr;
    ClamAVScanner *realtime_scanner = nullptr;
    std::shared_ptr<EngineHost> realtime_host;
    RealtimeOptions realtime_options;
    RealtimeProtection::ThreatCallback on_threat;
    ScanScheduler *scheduler = nullptr;
    QString scheduler_dir;
};

MainWindowOptions factories(Made &made)
{
    MainWindowOptions options;
    options.make_scanner = [&made](Config &config) {
        auto part = std::make_unique<ClamAVScanner>(config);
        made.scanner = part.get();
        return part;
    };
    options.make_updater = [&made](Config &config) {
        auto part = std::make_unique<DefinitionUpdater>(config);
        made.updater = part.get();
        return part;
    };
    // The window's scanner is only recorded here, and the host runs on kept_scanner. The host can
    // therefore be used after the window has destroyed its own scanner.
    options.make_engine_host = [&made](ClamAVScanner &scanner, Config &config) {
        made.host_scanner = &scanner;
        made.kept_scanner = std::make_unique<ClamAVScanner>(config);
        made.engine_host = std::make_shared<EngineHost>(*made.kept_scanner, config);
        return made.engine_host;
    };
    options.make_realtime = [&made](ClamAVScanner &scanner, Config &config,
                                RealtimeProtection::ThreatCallback on_threat, RealtimeOptions realtime_options) {
        made.realtime_scanner = &scanner;
        made.realtime_host = realtime_options.engine_host;
        made.realtime_options = realtime_options;
        // Copied before the move below empties the parameter, so a test can report a threat itself
        // through the same callback the part got.
        made.on_threat = on_threat;
        auto part = std::make_unique<RealtimeProtection>(scanner, config, std::move(on_threat), realtime_options);
        made.realtime = part.get();
        return part;
    };
    options.make_scheduler = [&made](const QString &dir, ScanScheduler::Callback on_due) {
        made.scheduler_dir = dir;
        auto part = std::make_unique<ScanScheduler>(dir, std::move(on_due));
        made.scheduler = part.get();
        return part;
    };
    return options;
}
}  // namespace

class TestWindowParts : public QObject {
    Q_OBJECT

private slots:
    void init() { tolvane::test::start_widget_test(); }

    // The parts come from the options, each handed the ones made before it, and the
    // narrow options still reach the part that a factory makes.
    void parts_come_from_the_options()
    {
        TestHome home;
        Config config;
        Made made;
        MainWindowOptions options = factories(made);
        options.realtime_options = RealtimeOptions {};
        options.realtime_options->batch_delay_ms = 7;
        MainWindow w(config, options);
        // The null check comes first: had a factory not been called, two null pointers could
        // compare equal and pass.
        QVERIFY(made.scanner && ui(w).parts.scanner == made.scanner);
        QVERIFY(made.updater && ui(w).parts.updater == made.updater);
        QVERIFY(made.engine_host && ui(w).parts.engine_host == made.engine_host.get());
        QCOMPARE(made.host_scanner, made.scanner);
        QVERIFY(made.realtime && ui(w).parts.realtime == made.realtime);
        QCOMPARE(made.realtime_scanner, made.scanner);
        // The host travels inside the realtime options, so equality here shows that the window put
        // the shared host there before calling the factory.
        QCOMPARE(made.realtime_host, made.engine_host);
        QCOMPARE(made.realtime_options.batch_delay_ms, 7);
        QVERIFY(made.scheduler && ui(w).parts.scheduler == made.scheduler);
        QCOMPARE(made.scheduler_dir, config.config_dir);
        // The factory only constructs the scheduler and does not start it.
        QVERIFY(ui(w).parts.scheduler->is_running());
    }

    // A threat or a due schedule reported on a part's own thread is handled on the
    // interface thread, after the part's thread has gone on.
    void part_threads_reach_the_window_on_its_thread()
    {
        TestHome home;
        Config config;
        Made made;
        MainWindow w(config, factories(made));
        QThread *handled_on = nullptr;
        connect(&w, &MainWindow::notification_shown, this, [&] { handled_on = QThread::currentThread(); });
        // QSignalSpy counts directly on the emitting thread, so a signal sent from the part's
        // thread would already be counted after the join.
        QSignalSpy notified(&w, &MainWindow::notification_shown);
        QSignalSpy schedules(&w, &MainWindow::schedules_changed);

        std::thread part([&] {
            ThreatEvent threat;
            threat.threat_name = QStringLiteral("Some.Threat");
            made.on_threat(threat);
            ScheduledScan due;
            due.scan_type = QStringLiteral("custom");  // no folders: nothing to scan
            ui(w).parts.scheduler->on_scan_triggered(due);
        });
        // The join blocks this thread without running its event loop, so work queued for the
        // window is still waiting and both counts are 0. QTRY_COMPARE then runs the loop until
        // each reaches 1. A callback that waited for the interface thread would hang here.
        part.join();
        QCOMPARE(notified.count(), 0);
        QCOMPARE(schedules.count(), 0);
        QTRY_COMPARE(notified.count(), 1);
        QTRY_COMPARE(schedules.count(), 1);
        QCOMPARE(handled_on, QThread::currentThread());
        QVERIFY(!w.is_scan_running());
    }

    // A window destroyed without a quit still ends what outlives it: the engine host it
    // shared, running until then, is down and starts nothing any more.
    void destruction_ends_the_shared_engine_host()
    {
        TestHome home;
        tolvane::test::make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        Made made;
        // Declared outside the block, this reference keeps the host object alive after the window,
        // so its state can still be asked for.
        std::shared_ptr<EngineHost> host;
        {
            MainWindow w(config, factories(made));
            host = made.engine_host;
            // No release follows: the engine is still in use when the block ends, which leaves
            // stopping it to the window's destructor.
            QVERIFY(host->acquire());
            QVERIFY(host->engine());
        }
        QVERIFY(!host->engine());
        QVERIFY2(!host->acquire(), "the engine host starts an engine after the window is gone");
    }
};

QTEST_MAIN(TestWindowParts)
#include "test_window_parts.moc"
