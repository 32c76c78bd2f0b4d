// On-demand scans of whole trees with a large signature database, side by side: the
// program's path (its scan worker taking the one private clamd from the engine host,
// files handed over by descriptor) with the engine cold (start and load included) and
// warm (a second scan, nothing loaded again), `clamscan -r`, and the
// engine's own parallel client, `clamdscan --multiscan --fdpass`, against a clamd with
// one thread per core and its cache off.
//
// Usage: bench_on_demand DATABASE.hdb TREE...
#include "bench/bench_support.h"
#include "realtime/engine_host.h"
#include "realtime/realtime_rules.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/scan_thread.h"
#include "scanner/signature_database.h"
#include "utils/config.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <cstdio>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::bench;

namespace {

// PATH is searched first, then the two fixed folders, since daemons often live outside a user's
// PATH. An empty result means not found, and main decides whether the tool is required.
QString find_tool(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin") });
    return path;
}

// Peak RSS of the process `pid` so far (VmHWM), MiB.
double peak_rss_mib(qint64 pid)
{
    // The file exists only while the process does, so this must be called before the engine is
    // shut down. -1 stands for no figure.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The kernel gives the value in kB: "VmHWM: 524288 kB" yields 512 MiB.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Negative times mean not measured. first_file_ms also uses this to recognise the first progress
// signal.
struct TreeRun {
    double ms = -1;
    double first_file_ms = -1;  // until the first file's verdict: start and load
    qint64 files = 0;
    bool resident = false;
};

// One on-demand scan as the window runs it.
TreeRun program_scan(ClamAVScanner &scanner, const std::shared_ptr<EngineHost> &host, const QString &tree)
{
    TreeRun run;
    ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
    // With quarantine on, the first scan would move threats away, and the later rows would scan a
    // different tree.
    job.quarantine_threats = false;
    job.paths = { tree };
    // The caller's host is shared by both scans of a tree, which lets the second find the engine
    // already loaded.
    job.engine_host = host;
    ScanThread worker(scanner, job);
    QEventLoop loop;
    const double t0 = now_ms();
    // Queued with the loop as context, so the handler runs on this thread and run needs no lock.
    // Only the first signal sets the time.
    QObject::connect(
        &worker, &ScanThread::progress, &loop,
        [&] {
            if (run.first_file_ms < 0)
                run.first_file_ms = now_ms() - t0;
        },
        Qt::QueuedConnection);
    // Queued delivery also covers a scan that ends before exec() is entered: the handler waits in
    // the event queue, whereas a direct quit() at that moment would be lost.
    QObject::connect(
        &worker, &ScanThread::scan_ended, &loop,
        [&](const ScanOutcome &outcome) {
            if (!outcome.scanned_nothing)
                run.files = outcome.files_scanned;
            run.resident = outcome.resident_engine;
            loop.quit();
        },
        Qt::QueuedConnection);
    worker.start();
    loop.exec();
    // scan_ended arrives while the thread may still be finishing, and destroying a running QThread
    // aborts the program.
    worker.wait();
    run.ms = now_ms() - t0;
    return run;
}

// The other engines run at the priority the program gives its own (nice 10, best-effort
// I/O level 7), so a busy machine weighs on every row alike.
void lower_priority(QProcess &process)
{
    // The modifier runs in the child between fork and exec, so the bench itself keeps its normal
    // priority.
    process.setChildProcessModifier([] {
        ::setpriority(PRIO_PROCESS, 0, 10);
        ::syscall(SYS_ioprio_set, 1, 0, (2 << 13) | 7);
    });
}

// Returns -1 when the program can't be started. The exit code is not looked at, because clamscan
// and clamdscan also exit with a nonzero code when they find a threat.
double run_tool(const QString &program, const QStringList &args)
{
    QProcess process;
    lower_priority(process);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const double t0 = now_ms();
    process.start(program, args);
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return -1;
    return now_ms() - t0;
}

// 1500 ms becomes "1.50 s".
QString seconds(double ms)
{
    return ms < 0 ? QStringLiteral("failed") : QString::number(ms / 1000.0, 'f', 2) + QStringLiteral(" s");
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATABASE.hdb TREE...\n", argv[0]);
        return 2;
    }
    const QString database = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    BenchHome home;
    const QString clamd = find_tool(QStringLiteral("clamd"));
    const QString clamscan = find_tool(QStringLiteral("clamscan"));
    const QString clamdscan = find_tool(QStringLiteral("clamdscan"));
    // clamdscan is not required: without it the rows are still measured, and the reference columns
    // show "failed" and a dash.
    if (clamd.isEmpty() || clamscan.isEmpty()) {
        out(QStringLiteral("clamd or clamscan not found: measure skipped"));
        return 1;
    }
    // The bench's database alone, not the system's signatures as well.
    qputenv(kEngineDatabaseDirsVariable.toUtf8(), QByteArray());
    Config config;
    ClamAVScanner scanner(config);
    QDir().mkpath(scanner.database_dir);
    if (!QFile::link(database, scanner.database_dir + QStringLiteral("/bench.hdb"))) {
        std::fprintf(stderr, "cannot link %s\n", qPrintable(database));
        return 2;
    }
    QString why;
    const QString private_dir = make_private_dir(QDir::tempPath(), &why);
    if (private_dir.isEmpty()) {
        std::fprintf(stderr, "no private folder for clamd's socket: %s\n", qPrintable(why));
        return 1;
    }
    struct RemoveDir {
        QString dir;
        ~RemoveDir() { QDir(dir).removeRecursively(); }
    } remove_private_dir { private_dir };

    out(QStringLiteral("Database: the generated MD5 database (`bench/make_md5_db.py`); %1 cores, so the program's "
                       "clamd runs with MaxThreads %2, as does the reference clamd (`DisableCache yes`). One run "
                       "per row; the page cache is warm (each tree is read once before).")
            .arg(QThread::idealThreadCount())
            .arg(engine_threads()));
    out(QString());
    out(QStringLiteral("| tree | files | Tolvane, engine cold (start + load + scan) | of it: until the first "
                       "verdict | of it: the rest | Tolvane, warm (second scan) | clamscan -r | clamdscan --multiscan "
                       "--fdpass (scan only) | clamscan / Tolvane cold | Tolvane warm / clamdscan | program's "
                       "clamd peak RSS, starts |"));
    out(QStringLiteral("|---|---|---|---|---|---|---|---|---|---|---|"));
    for (int i = 2; i < argc; ++i) {
        const QString tree = QString::fromLocal8Bit(argv[i]);
        run_tool(QStringLiteral("tar"), { QStringLiteral("cf"), QStringLiteral("/dev/null"), tree });

        // A new host for each tree, so the first scan has to start and load the engine again and
        // is truly cold.
        auto host = std::make_shared<EngineHost>(scanner, config, EngineHostOptions { clamd });
        const TreeRun cold = program_scan(scanner, host, tree);
        // Must follow the cold scan on the same host, as it measures the engine which that scan
        // left running.
        const TreeRun warm = program_scan(scanner, host, tree);
        // Peak memory and start count are taken while the engine lives. A count of 1 confirms that
        // the warm scan loaded nothing again.
        const double rss = peak_rss_mib(host->process_id());
        const int launches = host->launches();
        // Stopped before the other engines run, so it doesn't compete with them for memory or
        // processor time.
        host->shutdown();
        // If either scan went another way, its time would not describe the resident engine, so the
        // tree gets a marked row and the remaining measurements are skipped.
        if (!cold.resident || !warm.resident) {
            out(QStringLiteral("| %1 | the resident engine did not run | | | | | | | | | |").arg(tree));
            continue;
        }

        // Uses the same database folder as the program's engine, so both match against the same
        // signatures.
        const double cli_ms = run_tool(clamscan,
            { QStringLiteral("-r"), QStringLiteral("--no-summary"), QStringLiteral("--infected"),
                QStringLiteral("--database=") + scanner.database_dir, tree });

        double reference_ms = -1;
        if (!clamdscan.isEmpty()) {
            const QString conf = private_dir + QStringLiteral("/reference.conf");
            const QString socket = private_dir + QStringLiteral("/reference.sock");
            write_file(conf,
                QStringLiteral("Foreground yes\nLocalSocket %1\nDatabaseDirectory %2\nMaxThreads %3\nDisableCache "
                               "yes\nMaxFileSize 100M\nMaxScanSize 200M\nSelfCheck 0\n")
                    .arg(socket, scanner.database_dir)
                    .arg(engine_threads())
                    .toUtf8());
            QProcess reference;
            lower_priority(reference);
            reference.setStandardOutputFile(QProcess::nullDevice());
            reference.setStandardErrorFile(QProcess::nullDevice());
            reference.start(clamd, { QStringLiteral("--config-file=") + conf });
            ResidentEngine client(socket);
            // Waits until the reference clamd has loaded its signatures, which keeps loading out
            // of reference_ms. The pauses alone allow 1200 × 100 ms, or two minutes, before it
            // stops waiting.
            for (int wait = 0; wait < 1200 && !client.ping(500); ++wait)
                QThread::msleep(100);
            // clamdscan reads the same configuration file as the daemon and finds the socket
            // through it.
            reference_ms = run_tool(clamdscan,
                { QStringLiteral("--config-file=") + conf, QStringLiteral("--multiscan"), QStringLiteral("--fdpass"),
                    QStringLiteral("--no-summary"), QStringLiteral("--infected"), tree });
            reference.terminate();
            // The next tree reuses the same socket path, so the daemon is given up to 10 s to go.
            // The QProcess destructor kills it if it is still running after that.
            reference.waitForFinished(10000);
        }
        // With 30 s in total and the first verdict after 12 s, 18 s remain for the rest of the
        // tree.
        const double scan_ms = cold.ms - cold.first_file_ms;
        // The two ratios point in opposite directions: clamscan at 90 s against a cold 30 s gives
        // 3.00×, where more is better for the program, while warm / clamdscan is better when
        // lower.
        out(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9× | %10 | %11 MiB, %12 engine start(s) |")
                .arg(tree)
                .arg(cold.files)
                .arg(seconds(cold.ms), seconds(cold.first_file_ms), seconds(scan_ms), seconds(warm.ms), seconds(cli_ms),
                    seconds(reference_ms))
                .arg(cli_ms / cold.ms, 0, 'f', 2)
                .arg(reference_ms > 0 ? QString::number(warm.ms / reference_ms, 'f', 2) : QStringLiteral("—"))
                .arg(rss, 0, 'f', 0)
                .arg(launches));
    }
    return 0;
}
