// An on-demand scan acts only on the file the engine read: a folder swapped for a
// link, or a clean file renamed onto the threat, at the engine's first read.
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/scan_thread.h"
#include "support/realtime_fixture.h"
#include "support/swap_attack.h"

#include <QSignalSpy>
#include <QtTest>
#include <algorithm>

using namespace tolvane;
using namespace tolvane::test;

Q_DECLARE_METATYPE(tolvane::test::SwapScene::Kind)

class TestScanRace : public QObject {
    Q_OBJECT

private slots:
    void on_demand_swap_is_left_in_place_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::addColumn<SwapScene::Kind>("kind");
        QTest::newRow("clamd, folder swapped for a link") << true << SwapScene::Kind::FolderToLink;
        QTest::newRow("clamd, clean file renamed onto it") << true << SwapScene::Kind::CleanOntoThreat;
        QTest::newRow("clamscan, folder swapped for a link") << false << SwapScene::Kind::FolderToLink;
        QTest::newRow("clamscan, clean file renamed onto it") << false << SwapScene::Kind::CleanOntoThreat;
    }
    void on_demand_swap_is_left_in_place()
    {
        QFETCH(bool, resident);
        QFETCH(SwapScene::Kind, kind);
        if (resident && Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(resident ? Fixture::with_resident() : Fixture::no_resident());
        if (resident) {
            QVERIFY(f.realtime->start().ok);
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        }
        // A folder protection does not watch: only the scan reads it.
        const QString scanned = f.home.make_dir(QStringLiteral("scanned"));
        SwapScene scene(f.home.path(), scanned, kind);
        QVERIFY(scene.arm());

        ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, f.scanner->config);
        job.paths = { scanned };
        job.quarantine_threats = true;
        if (resident)
            job.resident_engine = f.realtime->resident_engine();
        ScanThread worker(*f.scanner, job);
        QSignalSpy found(&worker, &ScanThread::threat_found);
        QSignalSpy changed(&worker, &ScanThread::threat_changed);
        QSignalSpy quarantined(&worker, &ScanThread::threat_quarantined);
        QSignalSpy ended(&worker, &ScanThread::scan_ended);
        worker.start();
        QVERIFY(worker.wait(60000));
        QVERIFY(scene.fired());
        // Without the resident engine the command-line engine scans, and the rule holds alike.
        QCOMPARE(ended.size(), 1);
        QCOMPARE(ended[0][0].value<ScanOutcome>().resident_engine, resident);

        const QByteArray name = QFile::encodeName(scene.threat);
        QVERIFY(!found.isEmpty());
        const QString wrong = scene.check_nothing_else_moved();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // The result says what happened: left in place, or (when the engine's answer and
        // the move came before the swap) the threat itself quarantined under its name.
        const bool moved_before_swap = std::any_of(quarantined.cbegin(), quarantined.cend(),
            [&](const QList<QVariant> &args) { return args[0].value<FilePath>().bytes() == name && args[1].toBool(); });
        if (moved_before_swap) {
            QVERIFY(changed.isEmpty());
            QCOMPARE(scene.quarantined_contents(f.config->quarantine_dir), QList<QByteArray> { eicar_bytes() });
            QVERIFY(scene.stray_records(f.config->quarantine_dir, name).isEmpty());
            return;
        }
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0][0].value<FilePath>().bytes(), name);
        const QByteArray moved_threat = QFile::encodeName(scanned + QStringLiteral("/sub.old/threat.com"));
        const QStringList stray = scene.stray_records(
            f.config->quarantine_dir, kind == SwapScene::Kind::FolderToLink ? moved_threat : QByteArray());
        QVERIFY2(stray.isEmpty(), qPrintable(stray.join(QLatin1Char(' '))));
    }
};

QTEST_GUILESS_MAIN(TestScanRace)
#include "test_scan_race.moc"
