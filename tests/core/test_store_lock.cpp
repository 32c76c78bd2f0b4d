// The settings store is used from the interface thread, the update worker and the
// real-time threads at once. No change may be lost between two saves, and what is on
// disk afterwards is the last state held in memory.

#include "support/test_env.h"
#include "utils/config.h"

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

using namespace tolvane;
using tolvane::test::TestHome;

class TestStoreLock : public QObject {
    Q_OBJECT

private slots:
    void concurrent_operations_lose_nothing()
    {
        TestHome home;
        Config config;
        constexpr int kWriters = 4, kEach = 15;
        std::atomic<int> failures { 0 };
        std::atomic<bool> done { false };
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < kEach; ++i) {
                    if (!config.add_scan_history(QStringLiteral("quick"), 10, 1, 1))
                        ++failures;
                    if (!config.add_exclusion(QStringLiteral("/w%1/%2").arg(w).arg(i)))
                        ++failures;
                    if (!config.set("last_definition_update", "2026-01-01T00:00:00"))
                        ++failures;
                }
            });
        }
        // Readers see whole values while the writers work.
        std::thread reader([&] {
            while (!done) {
                const json stats = config.get_statistics();
                if (!stats["total_scans"].is_number_integer() || config.get_scan_history(100).size() > 100)
                    ++failures;
                (void)config.get_exclusions();
            }
        });
        for (std::thread &t : threads)
            t.join();
        done = true;
        reader.join();

        QCOMPARE(failures.load(), 0);
        const json stats = config.get_statistics();
        QCOMPARE(stats["total_scans"], json(kWriters * kEach));
        QCOMPARE(stats["total_files_scanned"], json(kWriters * kEach * 10));
        QCOMPARE(config.get_exclusions().size(), kWriters * kEach);
        QCOMPARE(int(config.get_scan_history(100).size()), kWriters * kEach);

        // The files hold the final state, as a fresh store reads it.
        Config reread;
        QCOMPARE(reread.get_statistics(), stats);
        QCOMPARE(reread.get_exclusions(), config.get_exclusions());
        QCOMPARE(reread.get_scan_history(100), config.get_scan_history(100));
    }
};

QTEST_GUILESS_MAIN(TestStoreLock)
#include "test_store_lock.moc"
