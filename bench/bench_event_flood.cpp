// Event flood: a fake engine prints 100,000 result lines (1,000 of them threats)
// into a custom scan of the real window (scan page, ScanThread, adapter). Measured:
// the total time, the worst lateness of a 10 ms timer on the interface thread, and
// whether the threat list is complete. Runs with automatic quarantine on (the
// default: every threat file exists and is moved) and off.
#include "bench/bench_support.h"
#include "scanner/scan_thread.h"
#include "support/main_window_probe.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QTimer>

using namespace tolvane;
using namespace tolvane::bench;
using tolvane::test::ui;

namespace {

constexpr int kLines = 100000;
constexpr int kThreatEvery = 100;  // 1,000 threats

struct Result {
    double total_ms = 0;
    double worst_stall_ms = 0;
    double worst_stall_at_ms = 0;  // when it ended, from the start request
    double scan_end_ms = 0;  // when the worker's thread ended
    int ticks = 0;
    int threat_rows = 0;
    int quarantined = 0;
    int files = 0;
    int threats = 0;
    bool finished = false;
};

Result run_flood(Config &config, const QString &root, bool quarantine)
{
    config.set(settings::quarantine_threats, quarantine);
    // Every reported threat is a real file, so quarantine does its real work.
    for (int i = 1; i <= kLines / kThreatEvery; ++i)
        write_file(
            QStringLiteral("%1/threats/t%2.com").arg(root).arg(i), QByteArray("flood threat ") + QByteArray::number(i));

    Result result;
    MainWindow window(config);
    window.show();
    {
        // Let start-up work (engine version probe, first paint) settle first.
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit);
        settle.exec();
    }

    double t0 = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    double last = now_ms();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double at = now_ms();
        if (at - last - 10 > result.worst_stall_ms) {
            result.worst_stall_ms = at - last - 10;
            result.worst_stall_at_ms = at - t0;
        }
        last = at;
        ++result.ticks;
    });

    QEventLoop loop;
    t0 = now_ms();
    tick.start();
    last = now_ms();
    window.start_custom_scan_paths({ root });
    if (!ui(window).scan_thread()) {
        out(QStringLiteral("the scan did not start"));
        std::exit(2);
    }
    QObject::connect(ui(window).scan_thread(), &QThread::finished, &loop, [&] { result.scan_end_ms = now_ms() - t0; });
    // Queued after the window's own handler, so the figure includes its work.
    QObject::connect(
        ui(window).scan_thread(), &ScanThread::scan_ended, &loop,
        [&](const ScanOutcome &outcome) {
            result.files = outcome.files_scanned;
            result.threats = outcome.threats_found;
            result.finished = !outcome.scanned_nothing;
            loop.quit();
        },
        Qt::QueuedConnection);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    result.total_ms = now_ms() - t0;
    // The tick that was due while the last handler ran.
    QCoreApplication::processEvents();
    tick.stop();

    result.threat_rows = ui(window).scan.scan_threats_list->count();
    for (int i = 0; i < ui(window).scan.scan_threats_list->count(); ++i) {
        const QVariantMap data = ui(window).scan.scan_threats_list->item(i)->data(Qt::UserRole).toMap();
        if (data.value(QStringLiteral("state")).toString() == QStringLiteral("quarantined"))
            ++result.quarantined;
    }
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    BenchHome home;
    QApplication app(argc, argv);
    MessageBox::setTestMode(true);

    // The fake engine: answers the version probe, then prints the flood for the scan root.
    const QString engine_dir = home.path() + QStringLiteral("/fake-engine");
    const QString script = engine_dir + QStringLiteral("/clamscan");
    write_file(script,
        QByteArrayLiteral(
            "#!/bin/sh\n"
            "case \"$1\" in --version) echo 'ClamAV 1.4.6/27400/Mon Jan  1 00:00:00 2024'; exit 0;; esac\n"
            "for a; do root=$a; done\n"
            "exec awk -v root=\"$root\" -v n=")
            + QByteArray::number(kLines) + " -v every=" + QByteArray::number(kThreatEvery)
            + QByteArrayLiteral(" 'BEGIN { for (i = 1; i <= n; i++) {\n"
                                "  if (i % every == 0) printf \"%s/threats/t%d.com: Tolvane.Bench.Threat-%d "
                                "FOUND\\n\", root, i / every, i / every;\n"
                                "  else printf \"%s/clean/f%d.txt: OK\\n\", root, i }\n"
                                "  exit 1 }'\n"));
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", (engine_dir + QLatin1Char(':')).toLocal8Bit() + qgetenv("PATH"));

    // Scans start only with signatures in place; the fake engine never reads them.
    write_file(home.data_dir() + QStringLiteral("/clamav_db/bench.hdb"), "44d88612fea8a8f36de82e1278abb02f:68:Bench\n");
    Config config;
    const Result on = run_flood(config, home.path() + QStringLiteral("/flood-q"), true);
    const Result off = run_flood(config, home.path() + QStringLiteral("/flood-nq"), false);

    out(QStringLiteral("A fake `clamscan` (awk) prints %1 result lines, every %2th a threat, for a custom scan "
                       "started with `start_custom_scan_paths` on the real `MainWindow` (offscreen platform). "
                       "Stall: the worst lateness of a 10 ms `Qt::PreciseTimer` on the interface thread, from the "
                       "start request until the window's `finished` handler (history, dashboard, notification, "
                       "warning box through the message-box seam) has run.")
            .arg(kLines)
            .arg(kThreatEvery));
    out(QString());
    out(QStringLiteral("| automatic quarantine | total | worst stall | threat rows | files / threats reported | "
                       "target |"));
    out(QStringLiteral("|---|---|---|---|---|---|"));
    for (const auto &[label, r] : { std::pair { QStringLiteral("on (default; %1 files moved)"), on },
             std::pair { QStringLiteral("off"), off } }) {
        const bool complete = r.finished && r.threat_rows == kLines / kThreatEvery && r.files == kLines
            && r.threats == kLines / kThreatEvery;
        const bool met = complete && r.total_ms <= 3000 && r.worst_stall_ms <= 100;
        out(QStringLiteral("| %1 | %2 ms (worker done at %9 ms) | %3 ms (ended at %10 ms) | %4%5 | %6 / %7 | "
                           "≤ 3 s, stall ≤ 100 ms, list complete: %8 |")
                .arg(label.contains(QLatin1String("%1")) ? label.arg(r.quarantined) : label)
                .arg(r.total_ms, 0, 'f', 0)
                .arg(r.worst_stall_ms, 0, 'f', 1)
                .arg(r.threat_rows)
                .arg(complete ? QString() : QStringLiteral(" (**incomplete**)"))
                .arg(r.files)
                .arg(r.threats)
                .arg(met ? QStringLiteral("met") : QStringLiteral("**missed**"))
                .arg(r.scan_end_ms, 0, 'f', 0)
                .arg(r.worst_stall_at_ms, 0, 'f', 0));
    }
    return 0;
}
