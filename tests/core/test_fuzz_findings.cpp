// Inputs the fuzz targets in tests/fuzz found, kept as plain tests so the normal
// suite (and its sanitizer build) guards them.

#include "scanner/scan_output.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QtTest>
#include <limits>

using namespace tolvane;
using tolvane::test::TestHome;

class TestFuzzFindings : public QObject {
    Q_OBJECT

private slots:
    // Counts at the edge of 64 bits in a hand-edited config.json overflowed (undefined
    // behaviour) when the next scan was recorded; they stay at the limit now.
    void statistics_at_the_integer_limit()
    {
        TestHome home;
        test::write_file(home.data_dir() + QStringLiteral("/config.json"),
            R"({"total_scans": 9223372036854775807, "total_files_scanned": -9223372036854775808,
                             "total_threats_found": 18446744073709551615})");
        Config config;
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 5, 1, 2));
        const json stats = config.get_statistics();
        constexpr auto max = std::numeric_limits<long long>::max();
        QCOMPARE(stats["total_scans"], json(max));
        QCOMPARE(stats["total_files_scanned"], json(std::numeric_limits<long long>::min() + 5));
        QCOMPARE(stats["total_threats_found"], json(max));
        QCOMPARE(stats["last_scan_threats"], json(1));
    }

    // A bare "ERROR:" line before status 2 ended the run with an error event whose
    // message was empty: the user saw an error box without a reason.
    void bare_engine_error_line_still_gives_a_reason()
    {
        ScanLineState state;
        state.root = QStringLiteral("/home/u");
        QVERIFY(parse_scan_line(QStringLiteral("ERROR:"), state).has_value());
        const ScanEvent closing = closing_scan_event(state, EngineExit { EngineExit::Kind::Exited, 2 });
        QCOMPARE(closing.status, ScanStatus::Error);
        QCOMPARE(closing.error, ScanError::EngineError);
    }
};

QTEST_GUILESS_MAIN(TestFuzzFindings)
#include "test_fuzz_findings.moc"
