// Signature loads per scan with a large database. A quick scan of three folders on the
// real window (offscreen) with counting wrappers in front of clamscan and clamd: how
// many times the engine started (each start loads the whole database), and the time
// against one clamscan over the same three folders started by hand. Then the same scan
// started right after real-time protection began loading its resident engine: the
// loads of both engines together.
//
// Usage: bench_scan_loads DATABASE.hdb
#include "bench/bench_support.h"
#include "scanner/clamav_scanner.h"
#include "scanner/scan_thread.h"
#include "support/main_window_probe.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QApplication>
#include <QEventLoop>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

using namespace tolvane;
using namespace tolvane::bench;
using tolvane::test::ui;

namespace {

// Counts engine starts by placing small shell scripts in front of the real tools and reading the
// log they write. The main function resolves the real tools, puts the scripts on PATH, fills three
// folders and then drives the actual window through quick scans. The first part alternates a
// direct clamscan with a scan on one long-lived window, real-time protection being off. The second
// part turns it on and builds a new window for each scan. The log is deleted before each counted
// scan, so its lines belong to that scan alone.
constexpr int kFilesPerFolder = 300;

// The time comes from the date command, not from the steady clock used for durations here, so it
// is only compared with other starts.
struct Start {
    QString tool;
    double at_ms = 0;  // wall clock, ms since the epoch
};

// What the wrappers noted: one line per start, "<tool> <ns since the epoch>".
QList<Start> read_starts(const QString &log)
{
    // A log that does not exist gives an empty list: the scripts create it at their first counted
    // start.
    QFile file(log);
    QList<Start> starts;
    if (!file.open(QIODevice::ReadOnly))
        return starts;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Two fields are required, which also drops the empty piece after the last line break.
        // Nanoseconds become milliseconds: 1,500,000,000 turns into 1,500.
        if (fields.size() == 2)
            starts.append({ QString::fromUtf8(fields[0]), fields[1].toDouble() / 1e6 });
    }
    return starts;
}

// Writes a script that logs its start and then becomes the real tool. Version queries are passed
// on without a log line. Because of exec the process keeps its id, and signals and exit status are
// those of the real tool. The real path must be absolute, or the script could find itself on PATH.
void write_wrapper(const QString &path, const QString &tool, const QString &real, const QString &log)
{
    // Only a percent sign followed by a digit is a place marker, so the format given to date comes
    // through unchanged.
    write_file(path,
        QStringLiteral("#!/bin/sh\n"
                       "[ \"$1\" = --version ] || echo \"%1 $(date +%s%N)\" >> '%2'\n"
                       "exec '%3' \"$@\"\n")
            .arg(tool, log, real)
            .toUtf8());
    // A newly written file has no execute permission, and without it the search on PATH would pass
    // over the script.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The defaults describe a failed scan: with -1 files and not finished, a timeout can never match
// the expected count.
struct ScanResult {
    double ms = 0;
    double worker_ms = 0;  // until the worker's thread ended
    int files = -1;
    bool finished = false;
};

// A quick scan on the window, until its own finished handler has run.
ScanResult quick_scan(MainWindow &window)
{
    ScanResult result;
    QEventLoop loop;
    const double t0 = now_ms();
    window.start_quick_scan();
    // No thread means that no scan began; the default result then makes the run count as wrong.
    if (!ui(window).scan_thread())
        return result;
    // The loop object is the context, so the lambda runs in this thread although the signal comes
    // from the worker, and the connection ends with the loop.
    QObject::connect(ui(window).scan_thread(), &QThread::finished, &loop, [&] { result.worker_ms = now_ms() - t0; });
    // Queued, so this lambda waits its turn in the event queue, behind handlers queued earlier,
    // and does not run inside the emit.
    QObject::connect(
        ui(window).scan_thread(), &ScanThread::scan_ended, &loop,
        [&](const ScanOutcome &outcome) {
            result.files = outcome.files_scanned;
            result.finished = !outcome.scanned_nothing;
            loop.quit();
        },
        Qt::QueuedConnection);
    // Ends the wait after five minutes if no outcome arrives.
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    loop.exec();
    result.ms = now_ms() - t0;
    return result;
}

// Waits with a running event loop, so the window's timers and queued signals are still handled,
// which a plain sleep would hold up.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char *argv[])
{
    // Must be set before the application object is built, as that picks the platform plugin. A
    // value from the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATABASE.hdb\n", argv[0]);
        return 2;
    }
    // Resolved to an absolute path, since a link inside the data directory will point to it.
    const QString database = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    BenchHome home;
    QApplication app(argc, argv);
    MessageBox::setTestMode(true);
    const int runs = env_int("TOLVANE_BENCH_LOAD_RUNS", 5);
    const int busy_runs = env_int("TOLVANE_BENCH_BUSY_RUNS", 3);

    // Both tools are looked up before PATH changes. Later the search would return the scripts, and
    // each would then start itself without end.
    const QString real_clamscan = QStandardPaths::findExecutable(QStringLiteral("clamscan"));
    QString real_clamd = QStandardPaths::findExecutable(QStringLiteral("clamd"));
    // This folder is often missing from a normal user's PATH, so it gets a search of its own.
    if (real_clamd.isEmpty())
        real_clamd = QStandardPaths::findExecutable(QStringLiteral("clamd"), { QStringLiteral("/usr/sbin") });
    if (real_clamscan.isEmpty()) {
        out(QStringLiteral("clamscan not found: measure skipped"));
        return 1;
    }
    const QString db_dir = home.data_dir() + QStringLiteral("/clamav_db");
    QDir().mkpath(db_dir);
    if (!QFile::link(database, db_dir + QStringLiteral("/bench.hdb"))) {
        std::fprintf(stderr, "cannot link %s\n", qPrintable(database));
        return 2;
    }

    // The counting wrappers stand first on PATH, where the program looks for both engines.
    const QString bin = home.path() + QStringLiteral("/counting-bin");
    const QString log = home.path() + QStringLiteral("/starts.log");
    QDir().mkpath(bin);
    write_wrapper(bin + QStringLiteral("/clamscan"), QStringLiteral("clamscan"), real_clamscan, log);
    // Without a real clamd there must be no script either, or the program would find an engine
    // that cannot start.
    if (!real_clamd.isEmpty())
        write_wrapper(bin + QStringLiteral("/clamd"), QStringLiteral("clamd"), real_clamd, log);
    // Comes before any scanner or window is built, so that their search meets the scripts first.
    qputenv("PATH", (bin + QLatin1Char(':')).toLocal8Bit() + qgetenv("PATH"));

    QStringList folders;
    for (const QString &name : { QStringLiteral("Downloads"), QStringLiteral("Desktop"), QStringLiteral("tmp") }) {
        const QString folder = home.path() + QLatin1Char('/') + name;
        // Spreads the files over ten subfolders of 30 each: file 27 goes to sub7.
        for (int i = 0; i < kFilesPerFolder; ++i)
            write_file(QStringLiteral("%1/sub%2/file%3.txt").arg(folder).arg(i % 10).arg(i),
                QByteArray("small file ") + QByteArray::number(i));
        folders << folder;
    }
    // Three folders with 300 files make 900, the number each scan has to report.
    const int expected_files = kFilesPerFolder * int(folders.size());

    Config config;
    // Keeps the resident engine out of the first part, so the starts counted there belong to the
    // scan.
    config.set(settings::real_time_protection, false);
    // The reference: the same command line the program builds, started by hand.
    const QStringList command = [&] {
        ClamAVScanner scanner(config);
        QStringList c = scanner.scan_command(ScanSettings::from_config(config), folders);
        // The real tool replaces the program name, so reference runs leave no line in the log and
        // do not pay for the extra shell.
        c[0] = real_clamscan;
        return c;
    }();

    std::vector<double> direct_ms, program_ms, worker_ms, pair_ratios;
    int max_loads = 0;
    bool files_right = true;
    {
        MainWindowOptions options;
        // The lambda holds a reference to the folder list, which therefore has to outlive the
        // window.
        options.quick_scan_candidates = [&] { return folders; };
        MainWindow window(config, options);
        // Lets the window finish work queued during its construction before the first timing.
        settle(1000);
        for (int i = 0; i < runs; ++i) {
            QProcess direct;
            // Output goes to the null device, so the reference does not spend time on passing it
            // to this process.
            direct.setStandardOutputFile(QProcess::nullDevice());
            direct.setStandardErrorFile(QProcess::nullDevice());
            const double t0 = now_ms();
            direct.start(command.first(), command.mid(1));
            direct.waitForFinished(-1);
            direct_ms.push_back(now_ms() - t0);

            // Removed right before the scan, so the count read afterwards is for this scan only.
            QFile::remove(log);
            const ScanResult scan = quick_scan(window);
            program_ms.push_back(scan.ms);
            worker_ms.push_back(scan.worker_ms);
            // The lower bound of 1 ms prevents a division by zero should the direct run end at
            // once.
            pair_ratios.push_back(scan.ms / std::max(1.0, direct_ms.back()));
            // The worst run counts: a single scan with two starts misses the target, however good
            // the others are.
            max_loads = std::max(max_loads, int(read_starts(log).size()));
            files_right = files_right && scan.finished && scan.files == expected_files;
        }
    }
    // Compares the two medians: 2,200 ms against 2,000 ms gives 1.10 and meets the limit of 1.15.
    // The median of the per-pair ratios is printed as well but decides nothing.
    const double ratio = median(program_ms) / std::max(1.0, median(direct_ms));

    // The number of signatures is read from a file named like the database plus ".count"; without
    // it a question mark is printed. A content of 2000000 appears as 2,000,000.
    QFile stamp(database + QStringLiteral(".count"));
    const QString signatures = stamp.open(QIODevice::ReadOnly)
        ? QLocale(QLocale::English).toString(stamp.readAll().trimmed().toLongLong())
        : QStringLiteral("?");
    out(QStringLiteral("Database: %3 MD5 signatures (`bench/make_md5_db.py`) linked into the data directory's "
                       "`clamav_db`. Three "
                       "folders of %1 small files each (`Downloads`, `Desktop`, `tmp` under a temporary HOME) are "
                       "the quick scan's folders. Counting wrappers (`sh`, one line per start, then `exec` of the "
                       "real tool) stand first on PATH for `clamscan` and `clamd`; every start loads the whole "
                       "database. %2 alternating runs of each side.")
            .arg(kFilesPerFolder)
            .arg(runs)
            .arg(signatures));
    out(QString());
    out(QStringLiteral("| run | loads per scan | time (median) | ratio | target |"));
    out(QStringLiteral("|---|---|---|---|---|"));
    out(QStringLiteral("| one `clamscan` over the three folders, started by hand (reference) | 1 | %1 | 1.00 | |")
            .arg(summary_ms(direct_ms, 0)));
    out(QStringLiteral("| quick scan on the window (`start_quick_scan` until its finished handler ran) | %1 | %2 | "
                       "%3 | 1 load, ≤ 1.15×: %4 |")
            .arg(max_loads)
            .arg(summary_ms(program_ms, 0))
            .arg(ratio, 0, 'f', 3)
            .arg(
                max_loads == 1 && ratio <= 1.15 && files_right ? QStringLiteral("met") : QStringLiteral("**missed**")));
    out(QString());
    // The arguments follow the numbers of the markers, not their place in the text, so the worker
    // time comes last although %6 is printed before %4.
    out(QStringLiteral("Median of the per-pair ratios: %1 (min %2, max %3). The scan worker's thread ended after "
                       "%6 ms (median); the rest is the window's finished handler. Files reported per scan: %4 "
                       "(expected %5).")
            .arg(median(pair_ratios), 0, 'f', 3)
            .arg(min_of(pair_ratios), 0, 'f', 3)
            .arg(max_of(pair_ratios), 0, 'f', 3)
            .arg(files_right ? QString::number(expected_files) : QStringLiteral("**wrong**"))
            .arg(expected_files)
            .arg(median(worker_ms), 0, 'f', 0));

    // The first part is complete by now, so a missing clamd ends the program with success.
    if (real_clamd.isEmpty()) {
        out(QString());
        out(QStringLiteral("clamd not found: the scan during the resident engine's start was not measured."));
        return 0;
    }

    // Real-time protection on: the window starts the resident engine as it is built, and
    // the quick scan is asked for at once, while the engine still loads.
    config.set(settings::real_time_protection, true);
    std::vector<double> busy_ms;
    int max_busy_loads = 0;
    QStringList timelines;
    bool busy_right = true;
    for (int i = 0; i < busy_runs; ++i) {
        // Has to happen before the window is built, because the engine's start during construction
        // must be in the log.
        QFile::remove(log);
        ScanResult scan;
        {
            MainWindowOptions options;
            options.quick_scan_candidates = [&] { return folders; };
            MainWindow window(config, options);
            // No pause before the scan, unlike in the first part: it has to meet the engine while
            // that is still loading. Its time starts with the scan, not with the window.
            scan = quick_scan(window);
        }
        busy_ms.push_back(scan.ms);
        busy_right = busy_right && scan.finished && scan.files == expected_files;
        // Read after the window is gone, so starts up to its end are included.
        const QList<Start> starts = read_starts(log);
        max_busy_loads = std::max(max_busy_loads, int(starts.size()));
        QStringList line;
        // Times are relative to the first start: starts at 5,000 and 5,120 ms print as 0 and 120.
        // Taking the first element is valid here, as the body runs only for a list that is not
        // empty.
        for (const Start &s : starts)
            line << QStringLiteral("%1 at %2 ms").arg(s.tool).arg(s.at_ms - starts.first().at_ms, 0, 'f', 0);
        timelines << (line.isEmpty() ? QStringLiteral("none") : line.join(QStringLiteral(", ")));
    }
    out(QString());
    out(QStringLiteral("A quick scan started right after the window was built with real-time protection on (its "
                       "resident engine loading): %1 runs, each with a new window.")
            .arg(busy_runs));
    out(QString());
    out(QStringLiteral("| run | database loads (clamd + clamscan) | time (median) | target |"));
    out(QStringLiteral("|---|---|---|---|"));
    // Both engines share the log, so meeting the target of one load leaves no room for a clamscan
    // start next to that of clamd.
    out(QStringLiteral("| quick scan while the resident engine loads | %1 | %2 | 1 load: %3 |")
            .arg(max_busy_loads)
            .arg(summary_ms(busy_ms, 0))
            .arg(max_busy_loads == 1 && busy_right ? QStringLiteral("met") : QStringLiteral("**missed**")));
    out(QString());
    out(QStringLiteral("Starts per run, from the first: %1. Files reported per scan: %2.")
            .arg(timelines.join(QStringLiteral("; ")))
            .arg(busy_right ? QString::number(expected_files) : QStringLiteral("**wrong**")));
    // Missed targets are visible in the tables only and do not change the exit code.
    return 0;
}
