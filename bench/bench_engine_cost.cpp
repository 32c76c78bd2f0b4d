// Engine cost per scan with a large signature database: clamscan started per path
// (what every scan costs without the resident engine) against the private clamd
// that real-time protection keeps, once its signatures are loaded.
//
// Usage: bench_engine_cost DATABASE.hdb
#include "bench/bench_support.h"
#include "realtime/realtime_rules.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "utils/config.h"

#include <QDir>
#include <QEventLoop>
#include <QLocale>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::bench;

namespace {
// RSS of our clamd child (the only one named clamd whose parent we are).
double child_rss_mib(const QString &name)
{
    // Entries that are not processes, and processes that end during the walk, have no stat file to
    // open and are skipped.
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The name stands in parentheses and may itself contain spaces or parentheses. Taking the
        // first opening and the last closing one keeps such a name whole.
        const int open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < 0 || text.mid(open + 1, close - open - 1) != name.toUtf8())
            continue;
        // Skips the closing parenthesis and the space, so field 0 is the state and field 1 the
        // parent's pid. In "4321 (clamd) S 4300 ..." the list starts with S, then 4300.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        // The parent check leaves out a clamd that the system or another program is running.
        if (fields.value(1).toLongLong() == ::getpid())
            return rss_mib(pid.toLongLong());
    }
    return -1;
}
// What the generator wrote beside the database.
QString signature_count(const QString &database)
{
    // The count is read from DATABASE.hdb.count. A content of 1000000 is shown as 1,000,000, and a
    // file that can't be opened gives a question mark.
    QFile stamp(database + QStringLiteral(".count"));
    if (!stamp.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QLocale(QLocale::English).toString(stamp.readAll().trimmed().toLongLong());
}
}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATABASE.hdb\n", argv[0]);
        return 2;
    }
    // The path becomes the target of a symbolic link, and a relative target would be resolved from
    // the link's folder, not from the working directory.
    const QString database = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    BenchHome home;
    const int cli_runs = env_int("TOLVANE_BENCH_CLI_RUNS", 3);
    const int resident_runs = env_int("TOLVANE_BENCH_RESIDENT_RUNS", 30);

    // The program's own database folder holds the big database, so both engines use it.
    const QString db_dir = home.data_dir() + QStringLiteral("/clamav_db");
    QDir().mkpath(db_dir);
    if (!QFile::link(database, db_dir + QStringLiteral("/bench.hdb"))) {
        std::fprintf(stderr, "cannot link %s\n", qPrintable(database));
        return 2;
    }
    Config config;
    ClamAVScanner scanner(config);
    // clamd is often installed in /usr/sbin, which an ordinary user's PATH may lack, hence the
    // second lookup in that folder alone.
    QString clamd = QStandardPaths::findExecutable(QStringLiteral("clamd"));
    if (clamd.isEmpty())
        clamd = QStandardPaths::findExecutable(QStringLiteral("clamd"), { QStringLiteral("/usr/sbin") });
    if (!scanner.is_available() || clamd.isEmpty()) {
        out(QStringLiteral("clamscan or clamd not found: measure skipped"));
        return 1;
    }
    const QString clean = home.path() + QStringLiteral("/clean.txt");
    const QString infected = home.path() + QStringLiteral("/eicar.com");
    write_file(clean, QByteArrayLiteral("nothing to see here\n"));
    write_file(infected, eicar_bytes());

    // clamscan per path: what each scan costs when the engine must load first.
    std::vector<double> cli;
    bool cli_found = true;
    // Even runs take the clean file and odd runs the infected one, so three runs scan clean,
    // infected, clean.
    for (int i = 0; i < cli_runs; ++i) {
        const double t0 = now_ms();
        const ScanEvent event = scanner.scan_file(i % 2 ? infected : clean, ScanSettings::from_config(scanner.config));
        cli.push_back(now_ms() - t0);
        // One wrong verdict turns the flag false for good. scan_file is expected to return
        // Infected itself for a find, unlike the closing status checked for the resident path
        // below.
        cli_found = cli_found && event.status == (i % 2 ? ScanStatus::Infected : ScanStatus::Complete);
    }
    struct rusage usage { };
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // For children, ru_maxrss is the largest peak of any one reaped child, in KiB on Linux. It is
    // read before clamd is launched, so clamd's memory can't enter the clamscan figure.
    const double cli_peak_mib = usage.ru_maxrss / 1024.0;

    // The resident engine: load once, then scan through the socket.
    // clamd's socket lives in a private folder, as the program keeps it.
    QString why;
    const QString private_dir = make_private_dir(QDir::tempPath(), &why);
    if (private_dir.isEmpty()) {
        std::fprintf(stderr, "no private folder for clamd's socket: %s\n", qPrintable(why));
        return 1;
    }
    // Declared before the engine process object, so it is destroyed after it: the folder goes
    // last, on the early returns as well.
    struct RemoveDir {
        QString dir;
        ~RemoveDir() { QDir(dir).removeRecursively(); }
    } remove_private_dir { private_dir };
    ClamdSettings settings;
    settings.socket_path = private_dir + QStringLiteral("/clamd.sock");
    settings.temp_dir = private_dir;
    settings.database_dir = db_dir;
    settings.log_file = home.data_dir() + QStringLiteral("/logs/clamd.log");
    ResidentEngineProcess process(clamd, home.data_dir() + QStringLiteral("/clamd.conf"), settings);
    QEventLoop loop;
    QString failure;
    // Both callbacks are set before launch, so neither outcome can be missed. Each ends the loop,
    // and the text in failure tells them apart afterwards.
    process.on_ready = [&] { loop.quit(); };
    process.on_failed = [&](const QString &reason) {
        failure = reason;
        loop.quit();
    };
    const double launch_at = now_ms();
    QString error;
    if (!process.launch(&error)) {
        out(QStringLiteral("clamd did not start: ") + error);
        return 1;
    }
    loop.exec();
    // Covers starting the process, loading the signatures and noticing that it answers.
    const double load_ms = now_ms() - launch_at;
    if (!failure.isEmpty()) {
        out(QStringLiteral("clamd failed: ") + failure);
        return 1;
    }
    // Read once the engine is ready and before the first scan, so it shows the memory held by the
    // loaded signatures. It is -1 if no matching child was found.
    const double clamd_rss = child_rss_mib(QStringLiteral("clamd"));
    const std::shared_ptr<ResidentEngine> engine = process.client();

    // session times the bare socket scan, whole the full on-demand call on the same file. Their
    // difference is the cost of the steps around the session.
    std::vector<double> session, whole;
    bool resident_found = true;
    for (int i = 0; i < resident_runs; ++i) {
        const QString target = i % 2 ? infected : clean;
        QString line;
        double t0 = now_ms();
        // The callback fills line, which is read right after the call, so scan_files must have
        // delivered the verdict by the time it returns.
        engine->scan_files({ QFile::encodeName(target) }, {},
            [&](const QByteArray &, const QByteArray &verdict) { line = QString::fromUtf8(verdict); });
        session.push_back(now_ms() - t0);
        // If no verdict came, line is still empty, matches neither ending and counts as a wrong
        // result.
        resident_found = resident_found && line.endsWith(i % 2 ? QStringLiteral("FOUND") : QStringLiteral("OK"));

        // The on-demand path: liveness check, count and the same per-file events.
        ScanStatus status = ScanStatus::Unknown;
        t0 = now_ms();
        // Each event overwrites status, so the last one remains. Complete is expected for the
        // infected file too: it says that the scan ran to its end, while the find itself is
        // checked through the session above.
        resident_scan(*engine, target, {}, {}, [&](const ScanEvent &e) { status = e.status; });
        whole.push_back(now_ms() - t0);
        resident_found = resident_found && status == ScanStatus::Complete;
    }
    process.shutdown();

    out(QStringLiteral("Database: %1 MD5 signatures (`bench/make_md5_db.py`), linked into the data directory's "
                       "`clamav_db`; each scan is of one small file (clean and EICAR alternating).")
            .arg(signature_count(database)));
    out(QString());
    out(QStringLiteral("| engine | per scan (median) | target |"));
    out(QStringLiteral("|---|---|---|"));
    out(QStringLiteral("| clamscan per path (`ClamAVScanner::scan_file`) | %1 | reported |").arg(summary_ms(cli, 0)));
    out(QStringLiteral("| resident clamd, one `zSCAN` session (`ResidentEngine::scan_files`) | %1 | ≤ 50 ms %2 |")
            .arg(summary_ms(session, 2))
            .arg(median(session) <= 50 ? QStringLiteral("met") : QStringLiteral("**missed**")));
    out(QStringLiteral("| resident clamd, on-demand path (`resident_scan`: ping, count, session) | %1 | ≤ 50 ms %2 |")
            .arg(summary_ms(whole, 2))
            .arg(median(whole) <= 50 ? QStringLiteral("met") : QStringLiteral("**missed**")));
    out(QString());
    // The lower bound of 0.001 ms keeps the division defined if the median is zero. Medians of
    // 12000 ms and 4 ms print as 3000×.
    out(QStringLiteral("Resident engine start until it answered (as the program sees it, polled every 250 ms): "
                       "%1 ms, clamd RSS once loaded %2 MiB. clamscan peak RSS per run: %3 MiB. Ratio per scan: "
                       "clamscan / resident = %4×. Results correct: clamscan %5, resident %6.")
            .arg(load_ms, 0, 'f', 0)
            .arg(clamd_rss, 0, 'f', 0)
            .arg(cli_peak_mib, 0, 'f', 0)
            .arg(median(cli) / std::max(0.001, median(session)), 0, 'f', 0)
            .arg(cli_found ? QStringLiteral("yes") : QStringLiteral("**no**"))
            .arg(resident_found ? QStringLiteral("yes") : QStringLiteral("**no**")));
    return 0;
}
