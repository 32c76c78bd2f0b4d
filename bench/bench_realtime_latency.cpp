// Real-time latency: from an EICAR file being closed in a quiet ~/Downloads to the
// threat callback of RealtimeProtection, with the resident engine (once it has loaded)
// and with clamscan, for the one-signature database and (when given) a large
// generated one.
//
// Usage: bench_realtime_latency [LARGE_DATABASE.hdb]
#include "bench/bench_support.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QThread>
#include <condition_variable>
#include <mutex>

using namespace tolvane;
using namespace tolvane::bench;

namespace {

// Measures how long a single threat file waits for its callback, one file at a time. Each
// measurement builds its own protection object, and its callback hands file, action and time to
// the waiting thread through a mutex and a condition variable. The results become table rows,
// which are printed only after all measurements are done. The main function runs both engines on
// the small database, then swaps in the large one, if given, and repeats.
struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    QString last_file;
    ThreatAction last_action = ThreatAction::Reported;
    double at_ms = 0;
};

// One line of the result table. A measurement that breaks off still returns its row, with the
// latencies so far and a note.
struct Row {
    QString database;
    QString engine;
    std::vector<double> latencies;
    // Stays 0 for clamscan, which has nothing to load in advance; the closing list skips such
    // rows.
    double ready_ms = 0;
    // True until a threat gets another action, so it is also true when nothing was measured.
    bool all_quarantined = true;
    QString note;
};

// Takes the runs strictly one after the other: the next file is written only after the callback
// for the last one was seen. The database must be in place before the call, since protection
// starts in here.
Row measure(Config &config, ClamAVScanner &scanner, const QString &downloads, const QString &database_label,
    bool resident, int runs)
{
    // The values are matched to the fields by position, so a change in the order of the fields in
    // Row has to be made here too.
    Row row { database_label, resident ? QStringLiteral("resident clamd") : QStringLiteral("clamscan per batch"), {}, 0,
        true, {} };
    Waiter waiter;
    RealtimeOptions options;
    options.use_resident_engine = resident;
    options.removable_roots = { QDir::tempPath() + QStringLiteral("/tolvane-bench-no-media") };
    RealtimeProtection protection(
        scanner, config,
        [&waiter](const ThreatEvent &event) {
            // Taken before the lock, so time spent waiting for the mutex does not count as
            // latency.
            const double at = now_ms();
            std::lock_guard guard(waiter.lock);
            waiter.last_file = event.file_path.display();
            waiter.last_action = event.action;
            waiter.at_ms = at;
            waiter.changed.notify_all();
        },
        options);
    // Taken before the start call, so the ready time covers the start itself as well as the
    // loading.
    const double started_at = now_ms();
    const RealtimeStartResult started = protection.start();
    if (!started) {
        row.note = QStringLiteral("protection did not start: ") + started.log_text();
        return row;
    }
    if (resident) {
        // Measured once it has loaded: the load is the start's cost, not a file's.
        const auto up = [&] { return protection.resident_engine() && protection.resident_engine()->is_up(); };
        while (!up() && now_ms() - started_at < 180000)
            QThread::msleep(5);
        row.ready_ms = now_ms() - started_at;
        if (!up()) {
            row.note = QStringLiteral("the resident engine did not come up");
            return row;
        }
    }
    // Each file gets a new name: with seven runs the first call writes download-1 to download-7,
    // the next goes on with 8. Within a call a repeated name would match the previous report and
    // end the wait at once.
    static int serial = 0;
    for (int i = 0; i < runs; ++i) {
        const QString file = QStringLiteral("%1/download-%2.com").arg(downloads).arg(++serial);
        double closed_at;
        {
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly) || f.write(eicar_bytes()) != eicar_bytes().size()) {
                row.note = QStringLiteral("cannot write into Downloads");
                return row;
            }
            // The close comes before the clock is read, so flushing the data is not part of the
            // latency.
            f.close();
            closed_at = now_ms();
        }
        std::unique_lock guard(waiter.lock);
        // The condition is checked before the first sleep, so a callback that ran between the
        // close and this line is not lost. While waiting, the mutex is released and the callback
        // can get in.
        const bool seen
            = waiter.changed.wait_for(guard, std::chrono::seconds(60), [&] { return waiter.last_file == file; });
        if (!seen) {
            row.note = QStringLiteral("a threat was not reported within 60 s");
            return row;
        }
        // Still under the lock, so time and action belong to the file just matched.
        row.latencies.push_back(waiter.at_ms - closed_at);
        row.all_quarantined = row.all_quarantined && waiter.last_action == ThreatAction::Quarantined;
        // Released before the pause; otherwise a callback would block on the mutex for as long as
        // this thread sleeps.
        guard.unlock();
        // Apart by more than the batch delay: each file comes into a quiet folder.
        QThread::msleep(RealtimeOptions {}.batch_delay_ms + 100);
    }
    protection.stop();
    return row;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    BenchHome home;
    const int runs = env_int("TOLVANE_BENCH_RT_RUNS", 7);
    const int large_cli_runs = env_int("TOLVANE_BENCH_RT_LARGE_CLI_RUNS", 3);
    // Absolute, as it will be the target of a link in another folder.
    const QString large = argc > 1 ? QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath() : QString();

    const QString downloads = home.path() + QStringLiteral("/Downloads");
    QDir().mkpath(downloads);
    const QString db_dir = home.data_dir() + QStringLiteral("/clamav_db");
    write_test_database(db_dir);
    Config config;
    ClamAVScanner scanner(config);
    if (!scanner.is_available()) {
        out(QStringLiteral("clamscan not found: measure skipped"));
        return 1;
    }
    // The measurements leave this option at its default, so the value printed below is the one in
    // force.
    const int batch_delay = RealtimeOptions {}.batch_delay_ms;

    std::vector<Row> rows;
    rows.push_back(measure(config, scanner, downloads, QStringLiteral("1 signature"), true, runs));
    rows.push_back(measure(config, scanner, downloads, QStringLiteral("1 signature"), false, runs));
    if (!large.isEmpty()) {
        // With the small database removed, detection rests on the linked file, which has to cover
        // EICAR. The next measurements build new protection objects and so start with it in place.
        QFile::remove(db_dir + QStringLiteral("/test.hdb"));
        QFile::link(large, db_dir + QStringLiteral("/bench.hdb"));
        rows.push_back(measure(config, scanner, downloads, QStringLiteral("2,000,000 signatures"), true, runs));
        rows.push_back(
            measure(config, scanner, downloads, QStringLiteral("2,000,000 signatures"), false, large_cli_runs));
    }

    out(QStringLiteral("Each run closes a new EICAR file in `$HOME/Downloads` and waits for the threat callback "
                       "(after the file was quarantined); runs are %1 ms apart, longer than the batch delay (%2 ms), "
                       "so each file comes into a quiet folder and is handed to the engine at once. Default "
                       "options; the resident engine is measured once its signatures are loaded.")
            .arg(batch_delay + 100)
            .arg(batch_delay));
    out(QString());
    out(QStringLiteral("| database | engine | close → callback (median) | target |"));
    out(QStringLiteral("|---|---|---|---|"));
    for (const Row &row : rows) {
        QString target;
        // The engine's label decides which target applies, so the wording set in the measuring
        // function must keep this prefix. Without latencies the median would be 0 and pass, hence
        // the test for empty.
        if (row.engine.startsWith(QStringLiteral("resident")))
            target = !row.latencies.empty() && median(row.latencies) <= 50 && row.all_quarantined
                ? QStringLiteral("≤ 50 ms met")
                : QStringLiteral("≤ 50 ms **missed**");
        else
            target = QStringLiteral("reported");
        QString cell = row.latencies.empty() ? QStringLiteral("—") : summary_ms(row.latencies, 0);
        if (!row.note.isEmpty())
            cell += QStringLiteral(" (") + row.note + QLatin1Char(')');
        // Shown for clamscan too, whose target column has no limit and would not reveal it.
        if (!row.all_quarantined)
            cell += QStringLiteral(" (**not every file was quarantined**)");
        out(QStringLiteral("| %1 | %2 | %3 | %4 |").arg(row.database, row.engine, cell, target));
    }
    out(QString());
    for (const Row &row : rows) {
        if (row.ready_ms > 0)
            out(QStringLiteral("- %1, %2: protection start until the resident engine had loaded: %3 ms.")
                    .arg(row.database, row.engine)
                    .arg(row.ready_ms, 0, 'f', 0));
    }
    return 0;
}
