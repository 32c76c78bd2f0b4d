#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/updater_fixture.h"
#include "ui/update_text.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using namespace tolvane;
using namespace tolvane::test;
using Fixture = tolvane::test::UpdaterFixture;

namespace {
// The line that keeps freshclam, started by root, from becoming another user.
QString owner_line()
{
    const passwd *user = ::getpwuid(::geteuid());
    return user ? QStringLiteral("DatabaseOwner %1\n").arg(QString::fromLocal8Bit(user->pw_name)) : QString();
}
}  // namespace

// freshclam in a staging folder, checking and installing what it brings, and the
// state of the installed databases.
class TestDatabaseInstall : public UpdaterMirrorTest {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        start_mirror();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(set_language(QStringLiteral("en")));
    }

    void cleanup()
    {
        Clock::reset();
        set_language(QStringLiteral("en"));
    }

    void freshclam_step_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("installed");  // name=version after the update

        // $D is the staging folder freshclam is given (--datadir=); `new` and `old` lie beside the script.
        const QString db = QStringLiteral("daily.cvd=27000 main.cvd=27000");
        // freshclam left bytecode.cvd out and the mirror has none: partial, not success.
        const QString current = QStringLiteral("Actualización parcial: 2/3 archivos\n"
                                               "main.cvd: ya está al día (versión 27000)\n"
                                               "daily.cvd: ya está al día (versión 27000)\n"
                                               "bytecode.cvd: no actualizado (404 Not Found)");
        QTest::newRow("exit 0, nothing new") << QByteArray("exit 0\n") << "404" << false << current << db.split(' ');
        QTest::newRow("exit 0, a newer daily.cld: verified, installed, daily.cvd gone")
            << QByteArray("cp \"$(dirname \"$0\")/new\" \"$D/daily.cld\"; rm \"$D/daily.cvd\"\n") << "404" << false
            << "Actualización parcial: 2/3 archivos\nmain.cvd: ya está al día (versión 27000)\n"
               "daily.cld: actualizado a la versión 27005\nbytecode.cvd: no actualizado (404 Not Found)"
            << QStringList { "daily.cld=27005", "main.cvd=27000" };
        QTest::newRow("exit 0, an older daily.cld: refused, the installed one stays")
            << QByteArray("cp \"$(dirname \"$0\")/old\" \"$D/daily.cld\"\n") << "404" << false << current
            << db.split(' ');
        const QString fetched = QStringLiteral("main.cvd: actualizado a la versión 27001\n"
                                               "daily.cvd: actualizado a la versión 27001\n"
                                               "bytecode.cvd: actualizado a la versión 27001");
        const QStringList all_new { "bytecode.cvd=27001", "daily.cvd=27001", "main.cvd=27001" };
        QTest::newRow("exit 0, a broken main.cvd: refused, the download brings it")
            << QByteArray("head -c 100 \"$(dirname \"$0\")/new\" > \"$D/main.cvd\"\n") << "plain" << true
            << "Todas las definiciones actualizadas (3 archivos)\nmain.cvd: actualizado a la versión 27001\n"
               "daily.cvd: ya está al día (versión 27000)\nbytecode.cvd: actualizado a la versión 27001"
            << QStringList { "bytecode.cvd=27001", "daily.cvd=27000", "main.cvd=27001" };
        // freshclam's reason is told, its exit code in words.
        QTest::newRow("exit 1: direct download runs")
            << QByteArray("exit 1\n") << "plain" << true
            << "Todas las definiciones actualizadas (3 archivos)\nfreshclam: falló (código de salida 1)\n" + fetched
            << all_new;
        QTest::newRow("exit 7 with its error: verification in words")
            << QByteArray("echo 'ERROR: Verification: Malformed database' >&2; exit 7\n") << "plain" << true
            << "Todas las definiciones actualizadas (3 archivos)\nfreshclam: una base descargada no superó la "
               "verificación (código de salida 7): Malformed database\n"
                + fetched
            << all_new;
        QTest::newRow("hang: ended at the limit")
            << QByteArray("exec sleep 600\n") << "plain" << true
            << "Todas las definiciones actualizadas (3 archivos)\nfreshclam: no terminó en 0.5 s\n" + fetched
            << all_new;
    }

    void freshclam_step()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, mirror);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(QStringList, installed);

        QVERIFY(set_language(QStringLiteral("es")));
        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("record"));
        test::write_file(bin.filePath(QStringLiteral("new")), cvd(27005));
        test::write_file(bin.filePath(QStringLiteral("old")), cvd(26000));
        // What freshclam was given and what it found in its folder, before it acts.
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "D=\"${2#--datadir=}\"\n{ printf '%s\\n' \"$$\" \"$@\"; stat -c %a \"$D\"; ls \"$D\"; } > '"
                + record.toUtf8() + "'\n" + "cp \"${1#--config-file=}\" '" + record.toUtf8() + ".conf'\n" + script);
        DefinitionUpdaterOptions o = options({ _server.url(mirror) });
        o.freshclam_timeout = std::chrono::milliseconds(500);
        Clock::set_override([] { return kNow; });
        Fixture f(o, bin.path());
        QCOMPARE(f.updater->freshclam_path(), bin.filePath(QStringLiteral("freshclam")));
        test::write_file(f.db_file(QStringLiteral("main.cvd")), cvd(27000));
        test::write_file(f.db_file(QStringLiteral("daily.cvd")), cvd(27000));

        const UpdateResult result = f.updater->update();
        const QString text = update_report_text(result);
        QCOMPARE(result.state, success ? UpdateState::Updated : UpdateState::Partial);
        QCOMPARE(text, message);
        QCOMPARE(f.stored_update(), QStringLiteral("2024-05-10T12:00:00.123456"));
        QStringList now;
        for (const QString &name : QDir(f.updater->database_dir).entryList(QDir::Files | QDir::Hidden, QDir::Name))
            now << QStringLiteral("%1=%2").arg(name).arg(version_of(f.db_file(name)));
        QCOMPARE(now, installed);

        QStringList lines = QString::fromUtf8(read_all(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 7);
        const QString pid = lines.takeFirst();
        const QString staging = lines[1].mid(QStringLiteral("--datadir=").size());
        // The joined forms: freshclam takes a separate "--datadir DIR" for no option at all.
        QCOMPARE(lines.mid(0, 3),
            QStringList({ QStringLiteral("--config-file=") + staging + QStringLiteral("/freshclam.conf"),
                QStringLiteral("--datadir=") + staging, QStringLiteral("--quiet") }));
        // A private folder under the temporary directory, with the current databases in it.
        QVERIFY2(staging.startsWith(QDir::tempPath() + QLatin1Char('/')), qPrintable(staging));
        QCOMPARE(lines[3], QStringLiteral("700"));
        QCOMPARE(lines.mid(4),
            QStringList({ QStringLiteral("daily.cvd"), QStringLiteral("freshclam.conf"), QStringLiteral("main.cvd") }));
        QVERIFY(!QFileInfo::exists(staging));
        QCOMPARE(QString::fromUtf8(read_all(record + QStringLiteral(".conf"))),
            QStringLiteral("DatabaseDirectory %1\nDatabaseMirror 127.0.0.1\nMaxAttempts 3\n%2ScriptedUpdates no\n")
                .arg(staging, owner_line()));
        // Also a hung child is gone once the step returns.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + pid));
    }

    // With the system's database in use and none of ours, freshclam is given the system's
    // copies to bring up to date, not an empty folder to fill with a full download.
    void freshclam_starts_from_the_newest_copy_in_use()
    {
        QVERIFY(set_language(QStringLiteral("en")));
        QTemporaryDir bin;
        QTemporaryDir system_folder;
        const QString record = bin.filePath(QStringLiteral("record"));
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "D=\"${2#--datadir=}\"\nls \"$D\" > '" + record.toUtf8() + "'\n");
        const QString system_dir = system_folder.path();
        test::write_file(QDir(system_dir).filePath(QStringLiteral("main.cvd")), cvd(27500));
        test::write_file(QDir(system_dir).filePath(QStringLiteral("daily.cld")), cvd(27500));
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("404")) });
        o.system_database_dirs = QStringList { system_dir };
        Fixture f(o, bin.path());
        // Ours is older than the system's main and is not what freshclam starts from.
        test::write_file(f.db_file(QStringLiteral("main.cvd")), cvd(27000));

        const UpdateResult result = f.updater->update();
        const UpdateState state = result.state;
        const QString text = update_report_text(result);
        QCOMPARE(read_all(record), QByteArray("daily.cld\nfreshclam.conf\nmain.cvd\n"));
        QCOMPARE(version_of(QDir(f.updater->database_dir).filePath(QStringLiteral("main.cvd"))), 27000);
        QVERIFY(!QFileInfo::exists(f.db_file(QStringLiteral("daily.cld"))));
        QCOMPARE(state, UpdateState::Partial);  // the mirror has no bytecode.cvd
        QVERIFY2(text.contains(QStringLiteral("main.cvd: already current (version 27500)")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("daily.cld: already current (version 27500)")), qPrintable(text));
    }

    void freshclam_keeps_its_state_outside_the_database_folder()
    {
        QTemporaryDir bin;
        test::write_script(
            bin.filePath(QStringLiteral("freshclam")), "echo run >> \"${2#--datadir=}/freshclam.dat\"\n");
        Fixture f(options({ _server.url(QStringLiteral("plain")) }), bin.path());
        QVERIFY(f.updater->update().ok());
        QVERIFY(f.updater->update().ok());
        QCOMPARE(read_all(f.config->config_dir + QStringLiteral("/freshclam/freshclam.dat")), QByteArray("run\nrun\n"));
        QCOMPARE(QDir(f.updater->database_dir).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            QStringList({ QStringLiteral("bytecode.cvd"), QStringLiteral("daily.cvd"), QStringLiteral("main.cvd") }));
    }

    void freshclam_is_given_the_proxy_and_the_private_mirror()
    {
        Fixture f(options({ QStringLiteral("https://database.clamav.net") }));
        f.platform.environment.insert(QStringLiteral("https_proxy"), QStringLiteral("http://u:p%40ss@proxy.lan:3128"));
        DefinitionUpdater updater(*f.config, f.platform, options({ QStringLiteral("https://database.clamav.net") }));
        const QString head = QStringLiteral(
            "DatabaseDirectory /tmp/s\nDatabaseMirror database.clamav.net\nMaxAttempts 3\n%1ScriptedUpdates no\n")
                                 .arg(owner_line());
        const QString proxy = QStringLiteral(
            "HTTPProxyServer proxy.lan\nHTTPProxyPort 3128\nHTTPProxyUsername u\nHTTPProxyPassword p@ss\n");
        QCOMPARE(QString::fromUtf8(updater.freshclam_config(QStringLiteral("/tmp/s"))), head + proxy);

        QVERIFY(f.config->set("private_mirror", "https://mirror.corp.example/clamav/"));
        QCOMPARE(QString::fromUtf8(updater.freshclam_config(QStringLiteral("/tmp/s"))),
            head + QStringLiteral("PrivateMirror https://mirror.corp.example/clamav\n") + proxy);
        // no_proxy is applied to the host freshclam asks first.
        f.platform.environment.insert(QStringLiteral("no_proxy"), QStringLiteral(".corp.example"));
        DefinitionUpdater bypassing(*f.config, f.platform, options({ QStringLiteral("https://database.clamav.net") }));
        QCOMPARE(QString::fromUtf8(bypassing.freshclam_config(QStringLiteral("/tmp/s"))),
            head + QStringLiteral("PrivateMirror https://mirror.corp.example/clamav\n"));
    }

    void failed_update_leaves_scans_on_the_system_database()
    {
        QTemporaryDir bin;
        test::write_script(
            bin.filePath(QStringLiteral("freshclam")), "echo broken > \"${2#--datadir=}/daily.cvd\"; exit 1\n");
        Fixture f(options({ _server.url(QStringLiteral("404")) }), bin.path());
        // What an older version left behind goes when the updater starts.
        test::write_file(f.db_file(QStringLiteral("freshclam.conf")), "DatabaseDirectory x\n");
        test::write_file(f.db_file(QStringLiteral("freshclam.dat")), "state");
        DefinitionUpdater updater(*f.config, f.platform, options({ _server.url(QStringLiteral("404")) }));
        QVERIFY(!updater.update().ok());
        QCOMPARE(QDir(updater.database_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
        ClamAVScanner scanner(*f.config, f.platform);
        QVERIFY(!scanner.scan_command(ScanSettings::from_config(scanner.config), { QStringLiteral("/x") })
                     .contains(QStringLiteral("--database")));
    }

    void freshclam_removed_after_start_up()
    {
        QTemporaryDir bin;
        const QString exe = test::write_script(bin.filePath(QStringLiteral("freshclam")), "exit 0\n");
        Fixture f(options({ _server.url(QStringLiteral("404")) }), bin.path());
        QVERIFY(f.updater->freshclam_path());
        QFile::remove(exe);
        const UpdateResult result = f.updater->update();
        const QString text = update_report_text(result);
        QCOMPARE(result.state, UpdateState::Failed);
        QVERIFY(text.startsWith(
            QStringLiteral("The definitions could not be updated. Errors: main.cvd: not updated (404")));
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
    }

    void cancel_ends_a_running_update()
    {
        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("pid"));
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "echo $$ > '" + record.toUtf8() + ".tmp'; mv '" + record.toUtf8() + ".tmp' '" + record.toUtf8()
                + "'; exec sleep 600\n");
        Fixture f(options({ _server.url(QStringLiteral("plain")) }), bin.path());
        UpdateResult result;
        std::unique_ptr<QThread> worker(QThread::create([&] { result = f.updater->update(); }));
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 20000);
        f.updater->cancel();
        QVERIFY(worker->wait(30000));
        QCOMPARE(result.state, UpdateState::Cancelled);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromUtf8(read_all(record)).trimmed()));
        // Nothing was downloaded after the cancel, and later requests start nothing.
        QVERIFY(!QFileInfo::exists(f.db_file(QStringLiteral("main.cvd"))));
        QCOMPARE(f.updater->update().ok(), false);
    }

    void cancel_during_freshclam_ends_it_within_a_second()
    {
        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("pid"));
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "echo $$ > '" + record.toUtf8() + ".tmp'; mv '" + record.toUtf8() + ".tmp' '" + record.toUtf8()
                + "'; exec sleep 600\n");
        Fixture f(options({ _server.url(QStringLiteral("plain")) }), bin.path());
        const QByteArray old_tmp = qgetenv("TMPDIR");
        const QString tmp = f.home.make_dir(QStringLiteral("tmp"));
        qputenv("TMPDIR", QFile::encodeName(tmp));
        std::atomic<bool> stop { false };
        UpdateResult result;
        std::unique_ptr<QThread> worker(QThread::create([&] { result = f.updater->update(&stop); }));
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 20000);
        QElapsedTimer clock;
        clock.start();
        stop = true;
        QVERIFY(worker->wait(10000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        qputenv("TMPDIR", old_tmp);
        QCOMPARE(result.state, UpdateState::Cancelled);
        QCOMPARE(update_report_text(result), t(QStringLiteral("updates_result_cancelled")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromUtf8(read_all(record)).trimmed()));
        // Nothing installed, no staging folder left, no update time.
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
        QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(f.stored_update(), QStringLiteral("<null>"));
    }

    // The engine's own freshclam, against the local mirror: it works in the staging
    // folder, refuses the test's unsigned database, says why, and the download that
    // follows brings the files. It touches nothing outside the staging folder.
    void the_real_freshclam_works_in_the_staging_folder()
    {
        const QString real = QStandardPaths::findExecutable(QStringLiteral("freshclam"));
        if (real.isEmpty())
            QSKIP("freshclam is not installed");
        QTemporaryDir bin;
        QVERIFY(QFile::link(real, bin.filePath(QStringLiteral("freshclam"))));
        Fixture f(options({ _server.url(QStringLiteral("404")) }), bin.path());
        f.platform.environment.insert(QStringLiteral("CURL_CA_BUNDLE"), _certs.ca_cert);
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("404")) });
        o.system_database_dirs = QStringList();
        DefinitionUpdater updater(*f.config, f.platform, o);
        QVERIFY(f.config->set("private_mirror", _server.url(QStringLiteral("plain")).toStdString()));
        const QByteArray old_tmp = qgetenv("TMPDIR");
        const QString tmp = f.home.make_dir(QStringLiteral("tmp"));
        qputenv("TMPDIR", QFile::encodeName(tmp));
        const QString system_dir = QStringLiteral("/var/lib/clamav");
        const QStringList system_before
            = QDir(system_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QDateTime state_before = QFileInfo(system_dir + QStringLiteral("/freshclam.dat")).lastModified();
        QFile::remove(_request_log);

        const UpdateResult result = updater.update();
        qputenv("TMPDIR", old_tmp);
        const QString text = update_report_text(result);
        QVERIFY2(result.ok(), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("freshclam: a downloaded database failed verification (exit code 7)")),
            qPrintable(text));
        // freshclam asked the mirror, with its own name.
        bool asked = false;
        for (const QString &line : requests())
            asked = asked
                || (line.startsWith(QStringLiteral("/plain/daily.c")) && line.contains(QStringLiteral("\tClamAV/")));
        QVERIFY2(asked, qPrintable(requests().join(QLatin1Char('\n'))));
        // Its state was written in its folder and carried out of it.
        QVERIFY(QFileInfo(f.config->config_dir + QStringLiteral("/freshclam/freshclam.dat")).size() > 0);
        QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // The system's folder: no temporary folder of freshclam's, its state untouched.
        const QStringList system_after
            = QDir(system_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : system_after)
            QVERIFY2(system_before.contains(name) || !name.startsWith(QStringLiteral("tmp.")), qPrintable(name));
        QCOMPARE(QFileInfo(system_dir + QStringLiteral("/freshclam.dat")).lastModified(), state_before);
        // The installed files are the download's, verified; freshclam's refused one is not among them.
        QCOMPARE(QDir(updater.database_dir).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            QStringList({ QStringLiteral("bytecode.cvd"), QStringLiteral("daily.cvd"), QStringLiteral("main.cvd") }));
    }

    void find_freshclam_windows_data()
    {
        QTest::addColumn<QStringList>("env");  // NAME=value pairs
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");

        const QString portable = QStringLiteral("C:\\App\\clamav_portable\\freshclam.exe");
        const QString pf = QStringLiteral("C:\\Program Files\\ClamAV\\freshclam.exe");
        const QString pf86 = QStringLiteral("C:\\Program Files (x86)\\ClamAV\\freshclam.exe");
        const QString local = QStringLiteral("C:\\Users\\u\\AppData\\Local\\ClamAV\\freshclam.exe");
        const QStringList all_env = { QStringLiteral("PROGRAMFILES=C:\\Program Files"),
            QStringLiteral("PROGRAMFILES(X86)=C:\\Program Files (x86)"),
            QStringLiteral("LOCALAPPDATA=C:\\Users\\u\\AppData\\Local") };
        QTest::newRow("portable first") << all_env << QStringList { pf, portable } << portable;
        QTest::newRow("program files") << all_env << QStringList { pf86, pf } << pf;
        QTest::newRow("program files (x86)") << all_env << QStringList { local, pf86 } << pf86;
        QTest::newRow("local app data") << all_env << QStringList { local } << local;
        QTest::newRow("unset variable: relative path")
            << QStringList {} << QStringList { QStringLiteral("ClamAV\\freshclam.exe") }
            << QStringLiteral("ClamAV\\freshclam.exe");
        QTest::newRow("none") << all_env << QStringList { QStringLiteral("C:\\freshclam.exe") } << QString();
    }

    void find_freshclam_windows()
    {
        QFETCH(QStringList, env);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);

        Fixture f;
        Platform win = f.platform;
        win.os = Platform::Os::Windows;
        win.base_dir = QStringLiteral("C:\\App");
        win.environment = QProcessEnvironment();
        // The search path is never consulted on Windows.
        win.environment.insert(QStringLiteral("PATH"), QStringLiteral("C:\\Windows"));
        for (const QString &pair : env)
            win.environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        const QStringList files = existing + QStringList { QStringLiteral("C:\\Windows\\freshclam.exe") };
        win.file_exists = [files](const QString &p) { return files.contains(p); };
        DefinitionUpdater updater(*f.config, win);
        QCOMPARE(updater.freshclam_path().value_or(QString()), expected);
    }

    void find_freshclam_elsewhere()
    {
        QTemporaryDir bin;
        Fixture f({}, bin.path());
        QVERIFY(!f.updater->freshclam_path());

        const QString portable
            = test::write_script(f.platform.base_dir + QStringLiteral("/clamav_portable/freshclam"), "exit 0\n");
        QCOMPARE(DefinitionUpdater(*f.config, f.platform).freshclam_path(), portable);

        const QString on_path = test::write_script(bin.filePath(QStringLiteral("freshclam")), "exit 0\n");
        QCOMPARE(DefinitionUpdater(*f.config, f.platform).freshclam_path(), on_path);
    }

    void needs_update_data()
    {
        QTest::addColumn<QString>("last");  // JSON text of last_definition_update
        QTest::addColumn<QString>("interval");  // JSON text of update_interval_hours
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("expected");

        const QStringList all = DefinitionUpdater::DATABASE_FILES();
        const QString fresh = QStringLiteral("\"%1\"").arg(format_iso(shifted(-3600)));
        QTest::newRow("null, all files") << "null"
                                         << "24" << all << true;
        QTest::newRow("exactly the interval")
            << QStringLiteral("\"%1\"").arg(format_iso(shifted(-24 * 3600))) << "24" << all << false;
        QTest::newRow("one second over") << QStringLiteral("\"%1\"").arg(format_iso(shifted(-24 * 3600 - 1))) << "24"
                                         << all << true;
        QTest::newRow("fractional interval") << fresh << "0.5" << all << true;
        QTest::newRow("future") << QStringLiteral("\"%1\"").arg(format_iso(shifted(30 * 24 * 3600))) << "24" << all
                                << false;
        QTest::newRow("offset is unreadable") << "\"2024-05-10T11:00:00+00:00\""
                                              << "24" << all << true;
        QTest::newRow("garbage") << "\"yesterday\""
                                 << "24" << all << true;
        QTest::newRow("not a text") << "12345"
                                    << "24" << all << true;
        QTest::newRow("interval not a number") << fresh << "\"24\"" << all << true;
        QTest::newRow("fresh, no files") << fresh << "24" << QStringList {} << true;
        QTest::newRow("fresh, bytecode.cvd only")
            << fresh << "24" << QStringList { QStringLiteral("bytecode.cvd") } << false;
        QTest::newRow("seconds-only stamp") << "\"2024-05-10T11:00:00\""
                                            << "24" << all << false;
    }

    void needs_update()
    {
        QFETCH(QString, last);
        QFETCH(QString, interval);
        QFETCH(QStringList, files);
        QFETCH(bool, expected);

        Clock::set_override([] { return kNow; });
        Fixture f;
        QVERIFY(f.config->set("last_definition_update", json::parse(last.toStdString())));
        QVERIFY(f.config->set("update_interval_hours", json::parse(interval.toStdString())));
        for (const QString &name : files)
            test::write_file(f.db_file(name), cvd(1));
        QCOMPARE(f.updater->needs_update(), expected);
    }

    // An update that found the system's copy as new as the mirror's installs nothing of
    // its own; the system's copy then counts as installed until the interval is over.
    void needs_update_with_the_system_database_data()
    {
        QTest::addColumn<QStringList>("ours");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<bool>("expected");
        QTest::newRow("system's .cvd files only") << QStringList {} << DefinitionUpdater::DATABASE_FILES() << false;
        QTest::newRow("system's daily.cld only")
            << QStringList {} << QStringList { QStringLiteral("daily.cld") } << false;
        QTest::newRow("neither") << QStringList {} << QStringList {} << true;
        QTest::newRow("ours only") << QStringList { QStringLiteral("main.cvd") } << QStringList {} << false;
    }

    void needs_update_with_the_system_database()
    {
        QFETCH(QStringList, ours);
        QFETCH(QStringList, system);
        QFETCH(bool, expected);

        Clock::set_override([] { return kNow; });
        QTemporaryDir system_folder;
        QVERIFY(system_folder.isValid());
        const QString system_dir = system_folder.path();
        DefinitionUpdaterOptions o;
        o.system_database_dirs = QStringList { system_dir };
        Fixture f(o);
        QVERIFY(f.config->set("last_definition_update", format_iso(shifted(-3600)).toStdString()));
        for (const QString &name : ours)
            test::write_file(f.db_file(name), cvd(1));
        for (const QString &name : system)
            test::write_file(QDir(system_dir).filePath(name), cvd(1));
        QCOMPARE(f.updater->needs_update(), expected);
    }

    void database_age_days_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("expected");

        QTest::newRow("null") << "null" << -1;
        QTest::newRow("empty") << "\"\"" << -1;
        QTest::newRow("offset") << "\"2024-05-01T00:00:00+02:00\"" << -1;
        QTest::newRow("47 hours") << QStringLiteral("\"%1\"").arg(format_iso(shifted(-47 * 3600))) << 1;
        QTest::newRow("exactly one day") << QStringLiteral("\"%1\"").arg(format_iso(shifted(-24 * 3600))) << 1;
        QTest::newRow("1 hour ahead") << QStringLiteral("\"%1\"").arg(format_iso(shifted(3600))) << -1;
        QTest::newRow("25 hours ahead") << QStringLiteral("\"%1\"").arg(format_iso(shifted(25 * 3600))) << -2;
    }

    void database_age_days()
    {
        QFETCH(QString, last);
        QFETCH(int, expected);
        Clock::set_override([] { return kNow; });
        Fixture f;
        QVERIFY(f.config->set("last_definition_update", json::parse(last.toStdString())));
        QCOMPARE(f.updater->get_database_age_days(), expected);
    }

    void database_info()
    {
        Fixture f;
        DatabaseInfo empty = f.updater->get_database_info();
        QVERIFY(empty.last_update.is_null());
        QVERIFY(empty.files.isEmpty());
        QCOMPARE(empty.total_size, 0);

        QVERIFY(f.config->set("last_definition_update", "2024-05-10T11:00:00"));
        test::write_file(f.db_file(QStringLiteral("bytecode.cvd")), QByteArray(10, 'b'));
        test::write_file(f.db_file(QStringLiteral("main.cvd")), QByteArray(32, 'm'));
        const DatabaseInfo info = f.updater->get_database_info();
        QCOMPARE(info.last_update, json("2024-05-10T11:00:00"));
        QCOMPARE(info.files.size(), 2);
        QCOMPARE(info.files[0].name, QStringLiteral("main.cvd"));
        QCOMPARE(info.files[0].size, 32);
        QCOMPARE(info.files[1].name, QStringLiteral("bytecode.cvd"));
        QVERIFY(parse_iso(info.files[1].modified).has_value());
        QCOMPARE(info.total_size, 42);
    }
};

QTEST_GUILESS_MAIN(TestDatabaseInstall)
#include "test_database_install.moc"
