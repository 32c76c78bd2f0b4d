// Memory of a signature update: the updater downloads one database of the given size
// (300 MiB by default) from a local HTTPS server, verifies it and installs it, while
// the peak resident set of this process is taken (VmHWM after resetting it, and a
// 10 ms sampler of VmRSS as a cross-check). The figure is the peak above the idle
// process (settings store and updater built, nothing downloaded).
//
// Usage: bench_update_memory [MiB]
#include "bench/bench_support.h"
#include "scanner/definition_updater.h"
#include "support/https_server.h"
#include "ui/update_text.h"
#include "utils/config.h"

#include <QThread>
#include <atomic>

using namespace tolvane;
using namespace tolvane::bench;

namespace {

double status_mib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// Resets VmHWM to the current RSS (Linux 4.0 and later).
bool reset_peak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int mib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 300;
    BenchHome home;
    QTemporaryDir work;
    const test::TestCertificates certs = test::make_test_certificates(work.filePath(QStringLiteral("certs")));
    test::TestHttpsServer server;
    if (certs.ca_cert.isEmpty() || !server.start(certs.server_cert, certs.server_key)) {
        std::fprintf(stderr, "cannot start the local HTTPS server\n");
        return 2;
    }

    Platform platform = Platform::current();
    platform.environment.insert(QStringLiteral("PATH"), work.filePath(QStringLiteral("no-bin")));
    Config config(platform);
    DefinitionUpdaterOptions options;
    const QString mirror = server.url(QStringLiteral("huge/%1").arg(mib));
    options.mirrors = { mirror };
    options.extra_ca_certificates = certs.ca();
    // The real engine cannot verify a database not signed with the official key.
    options.sigtool_path = test::write_accepting_sigtool(work.path());
    DefinitionUpdater updater(config, platform, options);

    const double idle = status_mib("VmRSS:");
    const bool hwm = reset_peak();
    std::atomic<bool> done { false };
    std::atomic<double> sampled { idle };
    std::unique_ptr<QThread> sampler(QThread::create([&] {
        while (!done) {
            const double now = status_mib("VmRSS:");
            if (now > sampled)
                sampled = now;
            QThread::msleep(10);
        }
    }));
    sampler->start();
    const double started = now_ms();
    const UpdateReason error = updater.download_file(
        mirror + QStringLiteral("/main.cvd"), updater.database_dir + QStringLiteral("/main.cvd"));
    const double seconds = (now_ms() - started) / 1000.0;
    done = true;
    sampler->wait();
    const double peak = hwm ? status_mib("VmHWM:") : sampled.load();
    const qint64 stored = QFileInfo(updater.database_dir + QStringLiteral("/main.cvd")).size();
    if (!error.ok() || stored != qint64(mib) * 1024 * 1024 + 512) {
        std::fprintf(stderr, "the download did not complete: %s (%lld bytes)\n", qPrintable(update_reason_text(error)),
            static_cast<long long>(stored));
        return 1;
    }
    const double above = peak - idle;
    out(QStringLiteral("| download | idle RSS | peak RSS | peak above idle | target |"));
    out(QStringLiteral("|---|---|---|---|---|"));
    out(QStringLiteral(
        "| %1 MiB main.cvd over HTTPS, verified and installed, %2 s | %3 MiB | %4 MiB (%5; sampler %6 MiB) "
        "| %7 MiB | ≤ 64 MiB above idle: %8 |")
            .arg(mib)
            .arg(seconds, 0, 'f', 1)
            .arg(idle, 0, 'f', 1)
            .arg(peak, 0, 'f', 1)
            .arg(hwm ? QStringLiteral("VmHWM") : QStringLiteral("sampled"))
            .arg(sampled.load(), 0, 'f', 1)
            .arg(above, 0, 'f', 1)
            .arg(above <= 64 ? QStringLiteral("met") : QStringLiteral("**missed**")));
    return 0;
}
