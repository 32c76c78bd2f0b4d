// Real-time burst: an archive unpacked into ~/Downloads (30,000 small files in new
// folders, written as fast as the disk takes them) with an EICAR file written last.
// Reports how long the writing took, when the threat was reported and when the last
// file had its verdict, and whether every file written was scanned exactly once.
// Then 1,000 files written at once straight into ~/Downloads (the last one a threat,
// and all of them threats) through the resident engine with the given database: from
// the last file closed to the last threat quarantined.
//
// Usage: bench_realtime_burst [LARGE_DATABASE.hdb]
#include "bench/bench_support.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QThread>
#include <atomic>

using namespace tolvane;
using namespace tolvane::bench;

namespace {

// Times real-time protection by writing files into a watched folder and polling its counters until
// the verdicts are in. The main function sets up a temporary HOME, a config and a scanner once and
// lends them to two kinds of run. The first builds a new protection object for each run, the
// second keeps one object for a whole series and works with differences between counts. In both, a
// callback leaves its findings in atomics that the writing thread polls. The database is swapped
// between the two kinds, while no protection object exists.
struct Run {
    double write_ms = 0;  // first file opened until the threat file was closed
    double threat_ms = 0;  // first file opened until the threat callback
    double last_verdict_ms = 0;  // first file opened until every file was counted
    int scanned = 0;
    bool quarantined = false;
    QString note;
};

// Starts protection, writes the tree, polls until the counts are in or the time is up, then stops
// protection and deletes the tree. The serial has to differ between calls, because it names the
// tree and so keeps its folders new to the watcher.
Run burst(Config &config, ClamAVScanner &scanner, const QString &downloads, bool resident, int files, int serial)
{
    Run run;
    // Atomic because this function only sleeps and polls, without an event loop, so a callback
    // that arrives meanwhile comes from another thread. Zero stands for "no threat reported yet".
    std::atomic<double> threat_at { 0 };
    std::atomic<bool> quarantined { false };
    RealtimeOptions options;
    options.use_resident_engine = resident;
    options.removable_roots = { QDir::tempPath() + QStringLiteral("/tolvane-bench-no-media") };
    RealtimeProtection protection(
        scanner, config,
        [&](const ThreatEvent &event) {
            // Stored before the time on purpose: the polling loop below waits for a non-zero time,
            // so once it sees one the action is already in place.
            quarantined = event.action == ThreatAction::Quarantined;
            threat_at = now_ms();
        },
        options);
    const RealtimeStartResult started = protection.start();
    if (!started) {
        run.note = QStringLiteral("protection did not start: ") + started.log_text();
        return run;
    }
    if (resident) {
        // The engine may not exist yet, so the pointer is tested before its state. Waiting here,
        // before the clock of the burst starts, keeps up to three minutes of signature loading out
        // of the figures.
        const double from = now_ms();
        while (!(protection.resident_engine() && protection.resident_engine()->is_up()) && now_ms() - from < 180000)
            QThread::msleep(20);
        if (!protection.resident_engine()) {
            run.note = QStringLiteral("the resident engine did not come up");
            return run;
        }
    }
    const QString root = downloads + QStringLiteral("/unpacked-%1").arg(serial);
    const double begin = now_ms();
    for (int i = 0; i < files; ++i) {
        // Integer division puts 1,000 files in each folder: file 2,500 goes to part2, and 30,000
        // files fill part0 to part29. The folder is made only at each multiple of 1,000, just
        // before its first file.
        const QString folder = root + QStringLiteral("/part%1").arg(i / 1000);
        if (i % 1000 == 0)
            QDir().mkpath(folder);
        QFile f(folder + QStringLiteral("/f%1.txt").arg(i));
        // The content is the file's number, at least one digit, so a good write returns more than
        // zero. The file is closed when f goes out of scope at the end of each round.
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(i)) <= 0) {
            run.note = QStringLiteral("cannot write into Downloads");
            return run;
        }
    }
    write_file(root + QStringLiteral("/last.com"), eicar_bytes());
    run.write_ms = now_ms() - begin;
    // The threat file counts too, so 30,000 small files mean 30,001 verdicts.
    const int expected = files + 1;
    // Both conditions must hold, since the threat can be reported while other files still wait, or
    // the other way round. The ten minutes run from the first file and so include the writing.
    while ((protection.get_stats().files_monitored_today < expected || threat_at == 0) && now_ms() - begin < 600000)
        QThread::msleep(5);
    // Exact to about the 5 ms of the polling step. It marks the later of the two events awaited
    // above, or the timeout.
    run.last_verdict_ms = now_ms() - begin;
    run.threat_ms = threat_at > 0 ? threat_at - begin : 0;
    // A file counted twice would show up a moment later.
    QThread::msleep(500);
    // Read again after the pause, so this can be higher than the number that ended the loop; the
    // caller compares it for equality.
    run.scanned = protection.get_stats().files_monitored_today;
    run.quarantined = quarantined;
    if (threat_at == 0)
        run.note = QStringLiteral("the threat was not reported within 10 minutes");
    // Protection stops before the tree goes, so the deletions do not happen under its watch.
    protection.stop();
    QDir(root).removeRecursively();
    return run;
}

// Outcome of a series. A run that times out adds to the write times but not to the reaction times,
// so the two vectors can differ in length.
struct Thousand {
    std::vector<double> after_last_write;  // last file closed until the last threat callback
    std::vector<double> writes;  // first file opened until the last file closed
    QStringList counts;  // files scanned / threats quarantined per run
    // Starts true and can only turn false, so one run with a wrong count spoils the series. It
    // stays true when protection does not start, which is why the caller also looks for an empty
    // result.
    bool whole = true;
    QString note;
};

// 1,000 files at once into the watched folder: `threats` of them (the last ones) EICAR.
Thousand thousand(Config &config, ClamAVScanner &scanner, const QString &downloads, int threats, int runs)
{
    // One protection object serves all runs here, so the engine loads once and its counters keep
    // growing from run to run.
    Thousand result;
    std::atomic<int> quarantined { 0 };
    std::atomic<int> reported { 0 };
    std::atomic<double> last_threat_at { 0 };
    RealtimeOptions options;
    options.removable_roots = { QDir::tempPath() + QStringLiteral("/tolvane-bench-no-media") };
    RealtimeProtection protection(
        scanner, config,
        [&](const ThreatEvent &event) {
            // The report counter is raised last. The loop below waits on that counter, so the
            // action and the time of a threat are already stored when it is seen.
            if (event.action == ThreatAction::Quarantined)
                ++quarantined;
            last_threat_at = now_ms();
            ++reported;
        },
        options);
    if (const RealtimeStartResult started = protection.start(); !started) {
        result.note = QStringLiteral("protection did not start: ") + started.log_text();
        return result;
    }
    const double from = now_ms();
    while (!(protection.resident_engine() && protection.resident_engine()->is_up()) && now_ms() - from < 180000)
        QThread::msleep(20);
    // The wait above ends on success as well as on timeout, so the state is asked once more to
    // tell them apart.
    if (!(protection.resident_engine() && protection.resident_engine()->is_up())) {
        result.note = QStringLiteral("the resident engine did not come up");
        return result;
    }
    constexpr int kFiles = 1000;
    // Static, so numbering goes on in the next call: with five full runs each, the first call uses
    // burst1 to burst5 and the second burst6 to burst10. No file name comes back.
    static int serial = 0;
    for (int run = 0; run < runs; ++run) {
        // Each burst comes into a quiet folder.
        QThread::msleep(RealtimeOptions {}.batch_delay_ms + 200);
        // Starting points for this run. If the counter stands at 1,000 after the first run, the
        // second one waits for 2,000.
        const int scanned_before = protection.get_stats().files_monitored_today;
        const int reported_before = reported;
        const int quarantined_before = quarantined;
        const QString prefix = QStringLiteral("%1/burst%2-").arg(downloads).arg(++serial);
        const double begin = now_ms();
        double closed_at = begin;
        for (int i = 0; i < kFiles; ++i) {
            // Threats take the highest numbers: with one threat only file 999 is EICAR, with 1,000
            // the limit is 0 and all files are.
            const bool threat = i >= kFiles - threats;
            QFile f(prefix + QString::number(i) + (threat ? QStringLiteral(".com") : QStringLiteral(".txt")));
            const QByteArray content = threat ? eicar_bytes() : QByteArray::number(i);
            if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
                result.note = QStringLiteral("cannot write into Downloads");
                return result;
            }
            // Closed by hand, so that buffered data is written out and the time taken next really
            // lies after the close. The last round leaves the time of the last file.
            f.close();
            closed_at = now_ms();
        }
        while ((reported - reported_before < threats
                   || protection.get_stats().files_monitored_today - scanned_before < kFiles)
            && now_ms() - begin < 120000)
            QThread::msleep(1);
        result.writes.push_back(closed_at - begin);
        // Only missing threats end the series here. If threats are complete but scans are not, the
        // run goes on and fails the count comparison below.
        if (reported - reported_before < threats) {
            result.note = QStringLiteral("not every threat was reported within 2 minutes");
            result.whole = false;
            break;
        }
        result.after_last_write.push_back(last_threat_at - closed_at);
        // A file counted twice would show up a moment later.
        QThread::msleep(300);
        const int scanned = protection.get_stats().files_monitored_today - scanned_before;
        const int moved = quarantined - quarantined_before;
        result.counts << QStringLiteral("%1 / %2").arg(scanned).arg(moved);
        // Equality catches both directions: 999 means a file was missed, 1,001 that one was
        // counted twice.
        result.whole = result.whole && scanned == kFiles && moved == threats;
        // Clears the clean files of this run, numbers 0 to 998 with one threat and none with
        // 1,000.
        for (int i = 0; i < kFiles - threats; ++i)
            QFile::remove(prefix + QString::number(i) + QStringLiteral(".txt"));
    }
    protection.stop();
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Has to come before the config and the scanner, because its constructor points HOME at the
    // temporary folder.
    BenchHome home;
    // A variable that is unset, not a number or below 1 gives the default, so a part cannot be
    // switched off with 0.
    const int files = env_int("TOLVANE_BENCH_BURST_FILES", 30000);
    const int runs = env_int("TOLVANE_BENCH_BURST_RUNS", 3);
    const int cli_runs = env_int("TOLVANE_BENCH_BURST_CLI_RUNS", 1);
    const int thousand_runs = env_int("TOLVANE_BENCH_BURST_1K_RUNS", 5);
    // Made absolute because it becomes the target of a symbolic link, and a relative target would
    // be resolved from the link's own folder.
    const QString large = argc > 1 ? QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath() : QString();
    const QString downloads = home.path() + QStringLiteral("/Downloads");
    QDir().mkpath(downloads);
    write_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
    Config config;
    ClamAVScanner scanner(config);
    if (!scanner.is_available()) {
        out(QStringLiteral("clamscan not found: measure skipped"));
        return 1;
    }

    // TOLVANE_BENCH_BURST_ONLY=1k: the 1,000-file bursts alone (e.g. again on tmpfs).
    if (qgetenv("TOLVANE_BENCH_BURST_ONLY") != "1k") {
        out(QStringLiteral("%1 small files in 30 new folders below `$HOME/Downloads`, written as fast as possible, "
                           "then one EICAR file; database: one MD5 signature. Times from the first file opened.")
                .arg(files));
        out(QString());
        out(QStringLiteral(
            "| engine | writing took | threat reported | last verdict (median) | files scanned / written "
            "| target |"));
        out(QStringLiteral("|---|---|---|---|---|---|"));
        // Counts across both engines, so no run reuses a folder name of an earlier one.
        int serial = 0;
        for (const bool resident : { true, false }) {
            std::vector<double> writes, threats, lasts;
            QString counts;
            QString notes;
            bool all_whole = true;
            for (int i = 0; i < (resident ? runs : cli_runs); ++i) {
                // Each run counts from zero: a fresh day for the component's counts.
                const Run run = burst(config, scanner, downloads, resident, files, ++serial);
                if (!run.note.isEmpty())
                    notes += QStringLiteral(" (") + run.note + QLatin1Char(')');
                writes.push_back(run.write_ms);
                threats.push_back(run.threat_ms);
                lasts.push_back(run.last_verdict_ms);
                // A run that returned early has zero scanned files and so counts as missed.
                all_whole = all_whole && run.scanned == files + 1 && run.quarantined;
                counts += (counts.isEmpty() ? QString() : QStringLiteral(", ")) + QString::number(run.scanned);
            }
            // All strings go in through a single arg call, which replaces them in one pass: a
            // percent sign in a note is not taken for a place marker.
            out(QStringLiteral("| %1 | %2 | %3 | %4%5 | %6 / %7 | all scanned, threat quarantined: %8 |")
                    .arg(resident ? QStringLiteral("resident clamd") : QStringLiteral("clamscan per batch"),
                        summary_ms(writes, 0), summary_ms(threats, 0), summary_ms(lasts, 0), notes, counts,
                        QString::number(files + 1), all_whole ? QStringLiteral("met") : QStringLiteral("**missed**")));
        }
    }
    const QString db_dir = home.data_dir() + QStringLiteral("/clamav_db");
    QString database = QStringLiteral("one MD5 signature");
    if (!large.isEmpty()) {
        // The small database goes away, so the linked one must itself detect EICAR for any threat
        // to be reported below.
        QFile::remove(db_dir + QStringLiteral("/test.hdb"));
        QFile::link(large, db_dir + QStringLiteral("/bench.hdb"));
        database = QStringLiteral("2,000,000 MD5 signatures");
    }
    out(QString());
    out(QStringLiteral("1,000 files written at once straight into `$HOME/Downloads` (a watched folder, quiet before "
                       "each burst), resident clamd once it has loaded, database: %1; %2 bursts. From the last file "
                       "closed until the last threat callback (the file quarantined).")
            .arg(database)
            .arg(thousand_runs));
    out(QString());
    out(QStringLiteral("| files | writing took | last file closed → last threat quarantined (median) "
                       "| files scanned / threats quarantined | target |"));
    out(QStringLiteral("|---|---|---|---|---|"));
    for (const int threats : { 1, 1000 }) {
        const Thousand t = thousand(config, scanner, downloads, threats, thousand_runs);
        // The test for empty matters, because the median of no values is 0 and would pass as under
        // one second.
        const bool met = t.whole && !t.after_last_write.empty() && median(t.after_last_write) <= 1000;
        out(QStringLiteral("| %1 | %2 | %3%4 | %5 | ≤ 1 s, every file scanned once, every threat quarantined: %6 |")
                .arg(threats == 1 ? QStringLiteral("999 clean, then 1 EICAR") : QStringLiteral("1,000 EICAR"),
                    t.writes.empty() ? QStringLiteral("—") : summary_ms(t.writes, 0),
                    t.after_last_write.empty() ? QStringLiteral("—") : summary_ms(t.after_last_write, 0),
                    t.note.isEmpty() ? QString() : QStringLiteral(" (") + t.note + QLatin1Char(')'),
                    t.counts.join(QStringLiteral(", ")), met ? QStringLiteral("met") : QStringLiteral("**missed**")));
    }
    // A missed target shows only in the table; the exit code is 1 just when clamscan is not there.
    return 0;
}
