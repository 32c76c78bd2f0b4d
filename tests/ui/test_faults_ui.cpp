// Faults as the user meets them in the window: the data directory full or read-only
// for real (a small tmpfs; skipped when this process may not mount), the engine
// missing, no signatures, the network refusing, a certificate nobody trusts. Each
// must end in a message that says why, and the window must stay usable.

#include "i18n/i18n.h"
#include "scanner/definition_updater.h"
#include "scanner/scan_thread.h"
#include "scheduler/scan_scheduler.h"
#include "support/fault_mount.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using namespace tolvane;
using namespace tolvane::test;

namespace {

constexpr int kTimeoutMs = 120000;

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::map<QString, QByteArray> files_of(const QString &dir)
{
    std::map<QString, QByteArray> out;
    for (const QString &name :
        { QStringLiteral("config.json"), QStringLiteral("scan_history.json"), QStringLiteral("schedules.json") })
        out[name] = read_all(dir + QLatin1Char('/') + name);
    return out;
}

// The boxes shown since the last call, then forgotten.
QList<MessageBox::Shown> take_boxes()
{
    const auto shown = MessageBox::shown();
    MessageBox::clearShown();
    return shown;
}

QString describe(const QList<MessageBox::Shown> &boxes)
{
    QStringList out;
    for (const auto &b : boxes)
        out << QStringLiteral("[%1] %2: %3").arg(int(b.icon)).arg(b.title, b.text);
    return out.join(QLatin1Char('\n'));
}

// Exactly one box of that kind, naming the file and the file system's reason.
bool one_box_saying(
    const QList<MessageBox::Shown> &boxes, QMessageBox::Icon icon, const QString &file, const QString &reason)
{
    return boxes.size() == 1 && boxes[0].icon == icon && boxes[0].text.contains(file)
        && boxes[0].text.contains(QRegularExpression(reason));
}

// Scans one small folder with the real engine and waits for the end.
void scan_and_wait(MainWindow &w, const QString &folder)
{
    w.start_custom_scan_paths({ folder });
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kTimeoutMs);
    QVERIFY(ui(w).scan.quick_scan_btn->isEnabled());
}

}  // namespace

class TestFaultsUi : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    TestCertificates _certs;
    TestHttpsServer _rogue;

private slots:
    void init() { start_widget_test(); }

    void data_directory_full_or_read_only_data()
    {
        QTest::addColumn<bool>("read_only");
        QTest::addColumn<QString>("reason");
        QTest::newRow("full") << false << QStringLiteral("No space left on device");
        QTest::newRow("read-only") << true << QStringLiteral("Read-only file system|is not writable");
    }

    void data_directory_full_or_read_only()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        QFETCH(bool, read_only);
        QFETCH(QString, reason);
        TestHome home;
        FaultMount mount(home.data_dir(), QStringLiteral("128k"));
        if (!mount.available())
            QSKIP(qPrintable(mount.why_unavailable()));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString folder = home.make_dir(QStringLiteral("docs"));
        write_file(folder + QStringLiteral("/note.txt"), "plain text\n");

        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SettingsPage, MainWindow::SchedulerPage, MainWindow::HistoryPage });
        scan_and_wait(w, folder);  // one recorded scan, so the history has something to lose
        ui(w).scheduler.add_schedule_btn->click();
        QVERIFY(take_boxes().isEmpty());
        const auto before = files_of(config.config_dir);
        QVERIFY(!before.at(QStringLiteral("schedules.json")).isEmpty());

        QVERIFY(read_only ? mount.remount_read_only() : mount.fill());

        // A setting: the box says why; the control and the store keep the user's choice.
        const bool tray = ui(w).settings.tray_check->isChecked();
        ui(w).settings.tray_check->click();
        auto boxes = take_boxes();
        QVERIFY2(one_box_saying(boxes, QMessageBox::Critical, config.config_file, reason), qPrintable(describe(boxes)));
        QCOMPARE(ui(w).settings.tray_check->isChecked(), !tray);
        QCOMPARE(config.get_bool("minimize_to_tray", tray), !tray);

        // A schedule: the box, and the table shows the record the scheduler now holds.
        ui(w).scheduler.add_schedule_btn->click();
        boxes = take_boxes();
        QVERIFY2(one_box_saying(boxes, QMessageBox::Critical, QStringLiteral("schedules.json"), reason),
            qPrintable(describe(boxes)));
        QCOMPARE(ui(w).scheduler.scheduler_table->rowCount(), 2);

        // A finished scan whose record cannot be written.
        scan_and_wait(w, folder);
        boxes = take_boxes();
        QVERIFY2(one_box_saying(boxes, QMessageBox::Warning, config.history_file, reason), qPrintable(describe(boxes)));

        if (read_only) {  // removing needs no space: on a full disk clearing works
            MessageBox::setNextAnswer(QMessageBox::Yes);
            ui(w).history.clear_history_btn->click();
            boxes = take_boxes();
            QCOMPARE(boxes.size(), 2);  // the question, then why it failed
            QVERIFY2(boxes[1].text.contains(config.history_file), qPrintable(describe(boxes)));
        }

        // Nothing on disk changed, and the window still works.
        QVERIFY(files_of(config.config_dir) == before);
        for (int page = 0; page < ui(w).shell.content_stack->count(); ++page) {
            w.navigate_to(MainWindow::Page(page));
            QCOMPARE(ui(w).shell.content_stack->currentIndex(), page);
        }

        // Once the fault is gone, the next change writes what the window shows.
        if (read_only)
            QVERIFY(mount.remount_read_write());
        else
            mount.make_room();
        ui(w).settings.tray_check->click();
        ui(w).settings.tray_check->click();
        QVERIFY2(take_boxes().isEmpty(), "a save failed after the fault was gone");
        QCOMPARE(Config().get("minimize_to_tray"), json(!tray));
    }

    void engine_missing_or_without_signatures_data()
    {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("engine missing") << QStringLiteral("engine missing");
        QTest::newRow("no signatures") << QStringLiteral("no signatures");
        QTest::newRow("damaged signatures") << QStringLiteral("damaged signatures");
    }

    void engine_missing_or_without_signatures()
    {
        QFETCH(QString, case_name);
        const bool engine_present = case_name != QStringLiteral("engine missing");
        if (engine_present && real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        const QByteArray path = qgetenv("PATH");
        auto restore_path = qScopeGuard([&] { qputenv("PATH", path); });
        if (!engine_present) {
            qputenv("PATH", QFile::encodeName(home.make_dir(QStringLiteral("no-engine"))));
        } else {
            // Without signatures of its own the engine falls back to the system's.
            for (const QString &dir :
                { QStringLiteral("/var/lib/clamav"), QStringLiteral("/usr/local/share/clamav") }) {
                if (!QDir(dir).isEmpty())
                    QSKIP(qPrintable(dir + QStringLiteral(" holds signatures: no run without signatures here")));
            }
        }
        if (case_name == QStringLiteral("damaged signatures"))
            write_file(home.data_dir() + QStringLiteral("/clamav_db/daily.cvd"), "not a signature database");
        const QString folder = home.make_dir(QStringLiteral("docs"));
        write_file(folder + QStringLiteral("/note.txt"), "plain text\n");
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::ScanPage });
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Still usable: the next request is taken and ends the same way.
            scan_and_wait(w, folder);
            const auto boxes = take_boxes();
            QCOMPARE(boxes.size(), 1);
            if (case_name == QStringLiteral("damaged signatures")) {
                // The check finds a signature file; the engine itself refuses it.
                QCOMPARE(boxes[0].icon, QMessageBox::Critical);
                QVERIFY2(boxes[0].text.contains(QStringLiteral("database"), Qt::CaseInsensitive),
                    qPrintable(describe(boxes)));
                QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_failed")));
                QCOMPARE(ui(w).scan.progress_bar->value(), 0);
            } else {
                // Refused before any engine runs, with the dashboard's reason.
                const bool no_signatures = case_name == QStringLiteral("no signatures");
                QCOMPARE(boxes[0].icon, no_signatures ? QMessageBox::Question : QMessageBox::Warning);
                QVERIFY2(boxes[0].text.startsWith(t(no_signatures ? QStringLiteral("dashboard_no_signatures")
                                                                  : QStringLiteral("dashboard_engine_missing"))),
                    qPrintable(describe(boxes)));
                QVERIFY(!ui(w).scan_thread());
                QVERIFY(!w.is_update_running());
            }
        }
        // A scan the engine failed is kept as failed, never as a clean one, and is no scan
        // in the totals; a refused one never started.
        const json history = config.get_scan_history();
        QCOMPARE(history.size(), size_t(case_name == QStringLiteral("damaged signatures") ? 2 : 0));
        for (const json &entry : history)
            QCOMPARE(entry["end"], json("failed"));
        QCOMPARE(config.get_statistics()["total_scans"], json(0));
    }

    // A worker whose thread the system will not make (here: a stack size it refuses, as
    // when memory is short): the page goes back to idle and says why, nothing waits.
    void worker_that_cannot_start_data()
    {
        QTest::addColumn<QString>("worker");
        QTest::newRow("scan") << "scan";
        QTest::newRow("update") << "update";
    }
    void worker_that_cannot_start()
    {
        QFETCH(QString, worker);
        if (worker == QLatin1String("scan") && real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString folder = home.make_dir(QStringLiteral("Documents"));
        Config config;
        MainWindowOptions options;
        options.worker_stack_size = 1;
        MainWindow w(config, options);
        const QString why = t(QStringLiteral("worker_start_failed"));
        if (worker == QLatin1String("scan")) {
            w.start_custom_scan_paths({ folder });
            QVERIFY(!w.is_scan_running());
            QVERIFY(ui(w).scan.quick_scan_btn->isEnabled());
            QVERIFY(ui(w).scan.custom_scan_btn->isEnabled());
            QVERIFY(!ui(w).scan.stop_scan_btn->isEnabled());
            QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_failed")));
            QCOMPARE(boxes(QMessageBox::Critical).size(), 1);
            QCOMPARE(boxes(QMessageBox::Critical).first().text, why);
            QVERIFY(config.get_scan_history().empty());  // nothing ran
        } else {
            QSignalSpy running(&w, &MainWindow::update_running_changed);
            w.update_definitions_with_feedback();
            QVERIFY(!w.is_update_running());
            QCOMPARE(running.size(), 2);
            QCOMPARE(running.last().first().toBool(), false);
            QVERIFY(ui(w).updates.update_btn->isEnabled());
            QCOMPARE(ui(w).updates.update_btn->text(), QStringLiteral("🔄 ") + t(QStringLiteral("updates_update_now")));
            QCOMPARE(ui(w).updates.update_status_label->text(),
                t(QStringLiteral("updates_failed"), { { QStringLiteral("error"), why } }));
        }
    }

    // An engine that hangs when asked for its version: the window asks it beside its event
    // loop, and closing the window meanwhile ends the question instead of waiting for the
    // answer, without freeing anything still in use (the sanitizer builds would report it).
    void closing_while_the_engine_hangs()
    {
        TestHome home;
        const QString bin = home.make_dir(QStringLiteral("bin"));
        write_script(
            bin + QStringLiteral("/clamscan"), "sleep 1\necho 'ClamAV 1.4.6/27000/Mon Jan  1 00:00:00 2026'\n");
        const QByteArray path = qgetenv("PATH");
        auto restore_path = qScopeGuard([&] { qputenv("PATH", path); });
        qputenv("PATH", QFile::encodeName(bin) + ':' + path);
        Config config;
        QElapsedTimer timer;
        timer.start();
        {
            MainWindow w(config);
            // The window asks once it is on the screen.
            w.show();
            QCoreApplication::processEvents();
            QVERIFY(w.is_scan_running() == false);
        }
        QVERIFY(timer.elapsed() < 900);  // it did not wait for the probe
    }

    void network_failures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("reason");
        QTest::newRow("connection refused") << "refused" << QStringLiteral("refused");
        QTest::newRow("untrusted certificate") << "rogue" << QStringLiteral("certificate");
    }

    void network_failures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        QString mirror;
        if (failure == QLatin1String("refused")) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            mirror = QStringLiteral("https://127.0.0.1:%1/plain").arg(probe.serverPort());
            probe.close();  // nothing listens there now
        } else {
            if (!_rogue.port()) {
                QVERIFY(_dir.isValid());
                _certs = make_test_certificates(_dir.path());
                QVERIFY(!_certs.ca_cert.isEmpty());
                QVERIFY(_rogue.start(_certs.rogue_cert, _certs.rogue_key));
            }
            mirror = _rogue.url(QStringLiteral("plain"));
        }
        TestHome home;
        Config config;
        MainWindowOptions options;
        options.updater_platform = Platform::current();
        options.updater_platform->base_dir = home.make_dir(QStringLiteral("app"));
        options.updater_platform->environment.insert(
            QStringLiteral("PATH"), home.make_dir(QStringLiteral("no-freshclam")));
        options.updater_options = DefinitionUpdaterOptions {};
        options.updater_options->mirrors = { mirror };
        options.updater_options->extra_ca_certificates = _certs.ca();
        MainWindow w(config, options);
        QSignalSpy notifications(&w, &MainWindow::notification_shown);

        for (int attempt = 0; attempt < 2; ++attempt) {  // the second shows it stays usable
            w.update_definitions();
            QTRY_VERIFY_WITH_TIMEOUT(ui(w).updates.update_btn->isEnabled() && !w.is_update_running(), kTimeoutMs);
            const QString shown = ui(w).updates.update_status_label->text();
            QVERIFY2(shown.contains(QRegularExpression(reason, QRegularExpression::CaseInsensitiveOption)),
                qPrintable(shown));
            QVERIFY(shown.startsWith(t(QStringLiteral("updates_failed")).section(QLatin1Char('{'), 0, 0)));
            QCOMPARE(ui(w).updates.update_status_label->styleSheet(), QStringLiteral("color: #F44336;"));
        }
        QCOMPARE(notifications.count(), 0);
        QCOMPARE(config.get("last_definition_update"), json(nullptr));
        QCOMPARE(ui(w).updates.last_update_label->text(), t(QStringLiteral("dashboard_never")));
    }
};

QTEST_MAIN(TestFaultsUi)
#include "test_faults_ui.moc"
