// Real-time protection acts only on the file the engine read: a folder swapped for a
// link, or a clean file renamed onto the threat, at the engine's first read.
#include "i18n/i18n.h"
#include "support/realtime_fixture.h"
#include "support/swap_attack.h"

using namespace tolvane;
using namespace tolvane::test;

Q_DECLARE_METATYPE(tolvane::test::SwapScene::Kind)

class TestQuarantineRace : public QObject {
    Q_OBJECT

private slots:
    void realtime_swap_is_left_in_place_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::addColumn<SwapScene::Kind>("kind");
        QTest::newRow("clamd, folder swapped for a link") << true << SwapScene::Kind::FolderToLink;
        QTest::newRow("clamd, clean file renamed onto it") << true << SwapScene::Kind::CleanOntoThreat;
        QTest::newRow("clamscan, folder swapped for a link") << false << SwapScene::Kind::FolderToLink;
        QTest::newRow("clamscan, clean file renamed onto it") << false << SwapScene::Kind::CleanOntoThreat;
    }
    void realtime_swap_is_left_in_place()
    {
        QFETCH(bool, resident);
        QFETCH(SwapScene::Kind, kind);
        if (resident && Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(resident ? Fixture::with_resident() : Fixture::no_resident());
        QVERIFY(f.realtime->start().ok);
        if (resident)
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);

        SwapScene scene(f.home.path(), f.downloads, kind);
        QVERIFY(scene.arm());
        QTRY_VERIFY_WITH_TIMEOUT(scene.fired(), 20000);
        // The report on the name the engine gave: not quarantined, and why.
        const auto about_threat = [&] {
            for (const ThreatEvent &event : f.reported())
                if (event.file_path.display() == scene.threat)
                    return event;
            return ThreatEvent {};
        };
        QTRY_VERIFY_WITH_TIMEOUT(!about_threat().file_path.isEmpty(), 20000);
        const ThreatEvent event = about_threat();
        // The result says what happened: left in place, or (when the engine's answer and
        // the move came before the swap) the threat itself quarantined under its name.
        const bool moved_before_swap = event.action == ThreatAction::Quarantined;
        if (!moved_before_swap) {
            QCOMPARE(event.action, ThreatAction::QuarantineFailed);
            QCOMPARE(event.move_failure, std::optional(MoveFailure::Changed));
        }

        // Whatever else protection saw settles before the files are looked at.
        const int before = f.scanned();
        write_file(f.downloads + QStringLiteral("/marker.txt"), "clean\n");
        QTRY_VERIFY_WITH_TIMEOUT(f.scanned() > before, 15000);
        const QString wrong = scene.check_nothing_else_moved();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // The threat in the folder it was moved to may be quarantined there, as itself.
        const QByteArray moved_threat = QFile::encodeName(f.downloads + QStringLiteral("/sub.old/threat.com"));
        const QStringList stray = scene.stray_records(f.config->quarantine_dir,
            moved_before_swap                           ? QFile::encodeName(scene.threat)
                : kind == SwapScene::Kind::FolderToLink ? moved_threat
                                                        : QByteArray());
        QVERIFY2(stray.isEmpty(), qPrintable(stray.join(QLatin1Char(' '))));
        for (const QByteArray &content : SwapScene::quarantined_contents(f.config->quarantine_dir))
            QCOMPARE(content, eicar_bytes());
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, f.quarantine_entries().size());
    }
};

QTEST_GUILESS_MAIN(TestQuarantineRace)
#include "test_quarantine_race.moc"
