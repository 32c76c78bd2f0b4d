// The data directory on a file system that is full or read-only, for real (a small
// tmpfs mounted over it; skipped when this process may not mount). Every write must
// fail with a message that says why, leave the previous file as it was and keep the
// state in memory; once space is back the next save writes that state.

#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scheduler/scan_scheduler.h"
#include "support/fault_mount.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "ui/update_text.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

using namespace tolvane;
using tolvane::test::FaultMount;
using tolvane::test::TestHome;

namespace {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below dir (but the filler) with its bytes.
std::map<QString, QByteArray> snapshot(const QString &dir)
{
    std::map<QString, QByteArray> out;
    QDir base(dir);
    const auto walk = [&](const auto &self, const QString &sub) -> void {
        for (const QFileInfo &info :
            QDir(sub).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)) {
            if (info.fileName() == QLatin1String(".filler"))
                continue;
            if (info.isDir())
                self(self, info.filePath());
            else
                out[base.relativeFilePath(info.filePath())] = read_all(info.filePath());
        }
    };
    walk(walk, dir);
    return out;
}

struct Fault {
    enum Kind { Full, ReadOnly } kind;
    QString reason;  // what the message must say: the file system's own words
};

void apply(FaultMount &mount, Fault::Kind kind)
{
    if (kind == Fault::Full)
        QVERIFY(mount.fill());
    else
        QVERIFY(mount.remount_read_only());
}

void lift(FaultMount &mount, Fault::Kind kind)
{
    if (kind == Fault::Full)
        mount.make_room();
    else
        QVERIFY(mount.remount_read_write());
}

void add_fault_rows()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("full") << int(Fault::Full) << QStringLiteral("No space left on device");
    // Qt words it from the check it makes before writing.
    QTest::newRow("read-only") << int(Fault::ReadOnly) << QStringLiteral("Read-only file system|is not writable");
}

}  // namespace

class TestFaults : public QObject {
    Q_OBJECT

    QTemporaryDir _certs_dir;
    test::TestCertificates _certs;
    test::TestHttpsServer _server;

private slots:
    void store_and_schedules_data() { add_fault_rows(); }
    void store_and_schedules()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        TestHome home;
        FaultMount mount(home.data_dir());
        if (!mount.available())
            QSKIP(qPrintable(mount.why_unavailable()));

        Config config;
        ScanScheduler scheduler(config.config_dir);
        QVERIFY(config.set("language", "de"));
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 5, 0, 1));
        WriteStatus st;
        scheduler.add_schedule(
            QStringLiteral("Nightly"), ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"), {}, {}, {}, &st);
        QVERIFY(st);
        const auto before = snapshot(config.config_dir);
        QCOMPARE(before.size(), size_t(3));

        apply(mount, Fault::Kind(kind));
        auto failed_with_reason = [&](const WriteStatus &s, const QString &file) {
            return !s.ok && s.error.contains(file) && s.error.contains(QRegularExpression(reason));
        };
        QVERIFY2(failed_with_reason(config.set("language", "fr"), config.config_file),
            qPrintable(config.set("language", "fr").error));
        QVERIFY(failed_with_reason(config.add_exclusion(QStringLiteral("/srv")), config.config_file));
        QVERIFY(failed_with_reason(config.add_scan_history(QStringLiteral("full"), 7, 1, 2), config.history_file));
        scheduler.add_schedule(
            QStringLiteral("Weekly"), ScanType::FULL, ScanFrequency::WEEKLY, QStringLiteral("04:00"), 2, {}, {}, &st);
        QVERIFY(failed_with_reason(st, scheduler.schedule_file));
        QVERIFY(scheduler.remove_schedule(scheduler.get_schedules().front().id, &st));
        QVERIFY(failed_with_reason(st, scheduler.schedule_file));
        if (kind == Fault::ReadOnly)  // removing a file needs no space, only a writable directory
            QVERIFY(failed_with_reason(config.clear_scan_history(), config.history_file));

        // The files as they were, and nothing left beside them.
        QVERIFY(snapshot(config.config_dir) == before);
        // The state in memory is what the user did; a failed history write left the statistics alone.
        QCOMPARE(config.get("language"), json("fr"));
        QCOMPARE(config.get_exclusions(), QStringList { QStringLiteral("/srv") });
        QCOMPARE(config.get_statistics()["total_scans"], json(1));
        QCOMPARE(scheduler.get_schedules().size(), size_t(1));
        QCOMPARE(scheduler.get_schedules().front().name, QStringLiteral("Weekly"));

        // Once the fault is gone the next save writes what memory holds.
        lift(mount, Fault::Kind(kind));
        QVERIFY(config.save());
        QVERIFY(scheduler.enable_schedule(scheduler.get_schedules().front().id, true, &st) && st);
        Config reread;
        QCOMPARE(reread.get("language"), json("fr"));
        QCOMPARE(reread.get_exclusions(), QStringList { QStringLiteral("/srv") });
        QCOMPARE(ScanScheduler(config.config_dir).get_schedules().front().name, QStringLiteral("Weekly"));
    }

    void quarantine_data() { add_fault_rows(); }
    void quarantine()
    {
        QFETCH(int, kind);
        TestHome home;
        FaultMount mount(home.data_dir());
        if (!mount.available())
            QSKIP(qPrintable(mount.why_unavailable()));
        Config config;
        ClamAVScanner scanner(config);
        // The suspect file lives on another file system, so it is copied, then removed.
        const QByteArray content = test::eicar_bytes() + QByteArray(8192, 'x');
        const QString suspect = test::write_file(home.path() + QStringLiteral("/Downloads/tool.exe"), content);

        apply(mount, Fault::Kind(kind));
        test::LogCapture log("Tolvane");
        QVERIFY(!scanner.quarantine_file(suspect));
        const QStringList errors = log.texts(QtCriticalMsg);
        QVERIFY2(!errors.isEmpty() && errors.first().startsWith(QStringLiteral("Failed to quarantine file: ")),
            qPrintable(errors.join('\n')));
        // Nothing lost, nothing half-made.
        QCOMPARE(read_all(suspect), content);
        QVERIFY(
            QDir(config.quarantine_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

        lift(mount, Fault::Kind(kind));
        QVERIFY(scanner.quarantine_file(suspect));
        QVERIFY(!QFile::exists(suspect));
    }

    void signature_download_data() { add_fault_rows(); }
    void signature_download()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        TestHome home;
        FaultMount mount(home.data_dir(), QStringLiteral("256k"));
        if (!mount.available())
            QSKIP(qPrintable(mount.why_unavailable()));
        if (!_server.port()) {
            QVERIFY(_certs_dir.isValid());
            _certs = test::make_test_certificates(_certs_dir.path());
            QVERIFY(!_certs.ca_cert.isEmpty());
            QVERIFY(_server.start(_certs.server_cert, _certs.server_key));
        }
        Platform platform = Platform::current();
        platform.base_dir = home.make_dir(QStringLiteral("app"));
        platform.environment.insert(QStringLiteral("PATH"), home.make_dir(QStringLiteral("no-bin")));
        Config config(platform);
        DefinitionUpdaterOptions options;
        options.mirrors = { _server.url(QStringLiteral("plain")) };
        options.extra_ca_certificates = _certs.ca();
        options.sigtool_path = test::write_accepting_sigtool(home.make_dir(QStringLiteral("tools")));
        DefinitionUpdater updater(config, platform, options);
        const QByteArray old_content = test::test_cvd(27000);
        const QString old_main = test::write_file(updater.database_dir + QStringLiteral("/main.cvd"), old_content);
        const auto before = snapshot(config.config_dir);

        apply(mount, Fault::Kind(kind));
        const UpdateResult result = updater.update();
        const QString message = update_report_text(result);
        QCOMPARE(result.state, UpdateState::Failed);
        // A full disk is named with its folder, not in the system's words.
        if (kind == Fault::Full)
            reason = QStringLiteral(
                "^The definitions could not be updated. Errors: main.cvd: not updated \\(Not enough disk "
                "space in %1\\);")
                         .arg(QRegularExpression::escape(updater.database_dir));
        QVERIFY2(message.contains(QRegularExpression(reason)), qPrintable(message));
        QVERIFY(snapshot(config.config_dir) == before);
        QCOMPARE(config.get("last_definition_update"), json(nullptr));

        lift(mount, Fault::Kind(kind));
        QVERIFY(updater.update().ok());
        QVERIFY(read_all(old_main) != old_content);
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
