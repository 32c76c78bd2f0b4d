// Adapter overhead: a scan run through ClamAVScanner (pre-count, background count,
// events pulled and parsed) against clamscan started directly with the same command
// line and database, its output thrown away. Runs alternate so drift hits both.
#include "bench/bench_support.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QProcess>

#include <sys/resource.h>

using namespace tolvane;
using namespace tolvane::bench;

namespace {
// CPU seconds (user + system) of this process or of its reaped children, in ms.
double cpu_ms(int who)
{
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so a caller must
    // let the engine finish before reading it. RUSAGE_SELF covers all threads of this process,
    // background ones included. Both totals only grow, so a run's cost is the difference of two
    // readings.
    rusage usage {};
    getrusage(who, &usage);
    // A timeval of 1 s and 250000 µs becomes 1250 ms.
    const auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall time and CPU of one run: the engine's and, through the adapter, the adapter's own.
struct Cost {
    // All three figures are in milliseconds. own_cpu stays 0 for a direct run, which has no
    // adapter to charge.
    double wall = 0, engine_cpu = 0, own_cpu = 0;
};
}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    BenchHome home;
    const int runs = env_int("TOLVANE_BENCH_RUNS", 5);
    const int files = env_int("TOLVANE_BENCH_TREE_FILES", 10000);
    // Must stay above zero: run_direct accepts only exit code 1, which clamscan gives when it has
    // found something.
    const int infected = 5;

    write_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
    Config config;
    ClamAVScanner scanner(config);
    if (!scanner.is_available()) {
        out(QStringLiteral("clamscan not found: measure skipped"));
        return 1;
    }

    // 100 folders of small files, distinct contents, a few EICAR copies among them.
    const QString root = home.path() + QStringLiteral("/tree");
    // The folder is i / 100 padded to three digits, so file 1234 lands in d012 as f1234.txt. The
    // number inside the text keeps any two files from having the same hash.
    for (int i = 0; i < files; ++i) {
        write_file(QStringLiteral("%1/d%2/f%3.txt").arg(root).arg(i / 100, 3, 10, QLatin1Char('0')).arg(i),
            QByteArray("small file number ") + QByteArray::number(i) + QByteArray(200, 'x') + '\n');
    }
    // Steps of 20 spread the five copies over d000, d020, d040, d060 and d080, so threats turn up
    // throughout the scan and not in one burst.
    for (int i = 0; i < infected; ++i)
        write_file(
            QStringLiteral("%1/d%2/eicar%3.com").arg(root).arg(i * 20, 3, 10, QLatin1Char('0')).arg(i), eicar_bytes());
    const qint64 expected_files = files + infected;

    // Built from the same settings and root that run_adapter passes to scan(), so the two kinds of
    // run differ only in who starts the engine and reads its output.
    const QStringList command = scanner.scan_command(ScanSettings::from_config(scanner.config), { root });
    auto run_direct = [&]() {
        QProcess engine;
        engine.setStandardOutputFile(QProcess::nullDevice());
        engine.setStandardErrorFile(QProcess::nullDevice());
        const double c0 = cpu_ms(RUSAGE_CHILDREN);
        const double t0 = now_ms();
        engine.start(command.first(), command.mid(1));
        // No time limit. The wait also reaps the child, without which its CPU time would be absent
        // from the reading below.
        engine.waitForFinished(-1);
        // Braced initialisers are evaluated left to right, so the wall clock is read before the
        // CPU counters are queried.
        const Cost cost { now_ms() - t0, cpu_ms(RUSAGE_CHILDREN) - c0, 0 };
        // clamscan exits with 0 for a clean tree, 1 for a find and 2 for an error. With EICAR
        // copies in the tree, only 1 shows a complete and working scan, and any other result would
        // spoil the medians.
        if (engine.exitStatus() != QProcess::NormalExit || engine.exitCode() != 1) {
            std::fprintf(stderr, "direct clamscan ended with %d\n", engine.exitCode());
            std::exit(2);
        }
        return cost;
    };
    // Overwritten by each adapter run, the warm-up included, so the check printed at the end
    // describes the last run.
    qint64 last_files = 0, last_threats = 0, last_events = 0;
    auto run_adapter = [&]() {
        const double c0 = cpu_ms(RUSAGE_CHILDREN), s0 = cpu_ms(RUSAGE_SELF);
        const double t0 = now_ms();
        ScanRun run = scanner.scan(root, ScanSettings::from_config(scanner.config));
        qint64 threats = 0, events = 0;
        std::optional<ScanStatus> closing;
        while (std::optional<ScanEvent> event = run.next()) {
            ++events;
            if (event->threat)
                ++threats;
            // Overwritten by every event, so after the loop it holds the status of the last one.
            closing = event->status;
        }
        const Cost cost { now_ms() - t0, cpu_ms(RUSAGE_CHILDREN) - c0, cpu_ms(RUSAGE_SELF) - s0 };
        last_files = run.files_scanned();
        last_threats = threats;
        last_events = events;
        // An empty optional differs from every status, so a run that gave no event at all is
        // rejected here too and printed as -1.
        if (closing != ScanStatus::Complete) {
            std::fprintf(stderr, "adapter run ended without its closing event (%d)\n", closing ? int(*closing) : -1);
            std::exit(2);
        }
        return cost;
    };

    // One of each first: page cache and the engine's own start-up files.
    run_direct();
    run_adapter();
    std::vector<double> direct, adapter, direct_engine_cpu, adapter_engine_cpu, adapter_own_cpu;
    // Each pass pushes one value to every list, so index i means the same pair in all of them. The
    // per-pair ratios below depend on that.
    for (int i = 0; i < runs; ++i) {
        const Cost d = run_direct();
        const Cost a = run_adapter();
        direct.push_back(d.wall);
        adapter.push_back(a.wall);
        direct_engine_cpu.push_back(d.engine_cpu);
        adapter_engine_cpu.push_back(a.engine_cpu);
        adapter_own_cpu.push_back(a.own_cpu);
    }
    // Medians of 2100 ms and 2000 ms give 1.05, which still meets the target.
    const double ratio = median(adapter) / median(direct);
    std::vector<double> paired;
    for (size_t i = 0; i < direct.size(); ++i)
        paired.push_back(adapter[i] / direct[i]);

    out(QStringLiteral("Tree: %1 files in 100 folders (%2 of them EICAR), database: one MD5 signature.")
            .arg(expected_files)
            .arg(infected));
    // The temporary home is replaced in the text, so reports from different runs can be compared.
    out(QStringLiteral("Command (both): `%1`").arg(command.join(QLatin1Char(' ')).replace(home.path(), "$HOME")));
    out(QString());
    out(QStringLiteral("| run | median | ratio | target |"));
    out(QStringLiteral("|---|---|---|---|"));
    out(QStringLiteral("| clamscan directly (reference) | %1 | 1.00 | |").arg(summary_ms(direct, 0)));
    out(QStringLiteral("| through ClamAVScanner::scan, events pulled | %1 | %2 | ≤ 1.05 %3 |")
            .arg(summary_ms(adapter, 0))
            .arg(ratio, 0, 'f', 3)
            .arg(ratio <= 1.05 ? QStringLiteral("met") : QStringLiteral("**missed**")));
    out(QString());
    out(QStringLiteral("Median of the per-pair ratios (each adapter run against the direct run just before it): "
                       "%1 (min %2, max %3).")
            .arg(median(paired), 0, 'f', 3)
            .arg(min_of(paired), 0, 'f', 3)
            .arg(max_of(paired), 0, 'f', 3));
    // Wall time on a shared machine is noisy; CPU time says where the difference lies.
    out(QString());
    out(QStringLiteral("CPU time per run (median, user + system): the engine writing to /dev/null %1 ms; the engine "
                       "writing into the adapter's pipe %2 ms; the adapter itself (pre-count, background count, "
                       "reading and parsing) %3 ms.")
            .arg(median(direct_engine_cpu), 0, 'f', 0)
            .arg(median(adapter_engine_cpu), 0, 'f', 0)
            .arg(median(adapter_own_cpu), 0, 'f', 0));
    out(QString());
    out(QStringLiteral("Adapter check: %1 events, %2 files counted, %3 threats (expected %4 files, %5 threats): %6.")
            .arg(last_events)
            .arg(last_files)
            .arg(last_threats)
            .arg(expected_files)
            .arg(infected)
            .arg(last_files == expected_files && last_threats == infected ? QStringLiteral("complete")
                                                                          : QStringLiteral("**incomplete**")));
    return 0;
}
