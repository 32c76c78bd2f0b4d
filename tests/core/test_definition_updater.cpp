#include "scanner/definition_updater.h"
#include "scanner/https_download.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <zlib.h>

using namespace tolvane;
using tolvane::test::read_all;
using tolvane::test::TestHome;

namespace {

const LocalDateTime kNow { QDate(2024, 5, 10), QTime(12, 0, 0), 123456 };

LocalDateTime shifted(qint64 seconds)
{
    const QDateTime base(kNow.date, kNow.time);
    return LocalDateTime::from_qdatetime(base.addSecs(seconds), kNow.microsecond);
}

QByteArray signature_body(const QString &name)
{
    return "ClamAV-VDB:test " + name.toUtf8() + " " + QByteArray(2000, 'x') + "\n";
}

// One updater in a private HOME, with a search path and portable directory of
// its own so the machine's real freshclam is never found.
struct Fixture {
    TestHome home;
    Platform platform;
    std::unique_ptr<Config> config;
    std::unique_ptr<DefinitionUpdater> updater;

    explicit Fixture(const DefinitionUpdaterOptions &options = {}, const QString &path_dir = {})
    {
        platform = Platform::current();
        platform.home_dir = home.path();
        platform.base_dir = home.make_dir(QStringLiteral("app"));
        platform.environment.insert(
            QStringLiteral("PATH"), path_dir.isEmpty() ? home.make_dir(QStringLiteral("empty-bin")) : path_dir);
        config = std::make_unique<Config>(platform);
        updater = std::make_unique<DefinitionUpdater>(*config, platform, options);
    }
    QString db_file(const QString &name) const { return QDir(updater->database_dir).filePath(name); }
    QString stored_update() const { return config->get_string("last_definition_update", QStringLiteral("<null>")); }
};

}  // namespace

class TestDefinitionUpdater : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _certs_dir;
    test::TestCertificates _certs;
    test::TestHttpsServer _server;
    test::TestHttpsServer _rogue;
    QString _request_log;

    DefinitionUpdaterOptions options(const QStringList &mirrors, int inactivity_ms = 20000) const
    {
        DefinitionUpdaterOptions o;
        o.mirrors = mirrors;
        o.extra_ca_certificates = _certs.ca();
        o.download_inactivity_timeout = std::chrono::milliseconds(inactivity_ms);
        return o;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_certs_dir.isValid());
        _certs = test::make_test_certificates(_certs_dir.path());
        QVERIFY2(!_certs.ca_cert.isEmpty(), "openssl could not make the test certificates");
        QCOMPARE(_certs.ca().size(), 1);
        _request_log = _certs_dir.filePath(QStringLiteral("requests.log"));
        QVERIFY(_server.start(_certs.server_cert, _certs.server_key, _request_log));
        QVERIFY(_rogue.start(_certs.rogue_cert, _certs.rogue_key));
    }

    void cleanup() { Clock::reset(); }

    void download_file_data()
    {
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("error");

        QTest::newRow("plain") << "plain" << true << "";
        QTest::newRow("gzip content type") << "gzip" << true << "";
        QTest::newRow("gzip type, body not gzip: stored as received") << "gzipfake" << true << "";
        QTest::newRow("other gzip type stays compressed") << "xgzip" << false << "not a signature database";
        QTest::newRow("truncated gzip") << "truncated" << false << "ended before the end";
        QTest::newRow("redirect") << "redirect" << true << "";
        QTest::newRow("redirect to plain http") << "redirecthttp" << false << "HTTPS to plain HTTP";
        QTest::newRow("404") << "404" << false << "404 Not Found";
        QTest::newRow("html error page answered with 200") << "html" << false << "not a signature database";
        QTest::newRow("server stops sending") << "stall" << false << "timed out";
        QTest::newRow("untrusted certificate") << "rogue" << false << "certificate";
    }

    void download_file()
    {
        QFETCH(QString, mirror);
        QFETCH(bool, stored);
        QFETCH(QString, error);

        const QString base
            = mirror == QLatin1String("rogue") ? _rogue.url(QStringLiteral("plain")) : _server.url(mirror);
        Fixture f(options({ base }, mirror == QLatin1String("stall") ? 500 : 20000));
        const QString destination = f.db_file(QStringLiteral("daily.cvd"));
        test::write_file(destination, "ClamAV-VDB:old database");

        const QString result = f.updater->_download_file(base + QStringLiteral("/daily.cvd"), destination);
        if (stored) {
            QCOMPARE(result, QString());
            QCOMPARE(read_all(destination), signature_body(QStringLiteral("daily.cvd")));
        } else {
            QVERIFY2(result.contains(error, Qt::CaseInsensitive), qPrintable(result));
            QCOMPARE(read_all(destination), QByteArray("ClamAV-VDB:old database"));
        }
        // Only the file itself is left behind: no temporary file survives a failure.
        QCOMPARE(QDir(f.updater->database_dir).entryList(QDir::Files), QStringList { QStringLiteral("daily.cvd") });
    }

    void download_sends_the_user_agent()
    {
        Fixture f(options({ _server.url(QStringLiteral("plain")) }));
        QFile::remove(_request_log);
        QCOMPARE(f.updater->_download_file(_server.url(QStringLiteral("plain")) + QStringLiteral("/main.cvd"),
                     f.db_file(QStringLiteral("main.cvd"))),
            QString());
        QCOMPARE(read_all(_request_log), QByteArray("/plain/main.cvd\tTolvane-Antivirus/2.0 (ClamAV-Update)\n"));
    }

    void gunzip_outcomes()
    {
        const QByteArray body = signature_body(QStringLiteral("x"));
        // A gzip stream of two members in a row, as gzip tools may write.
        auto gz = [](const QByteArray &data) {
            z_stream zs {};
            deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            QByteArray out(static_cast<qsizetype>(deflateBound(&zs, data.size())) + 32, '\0');
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
            zs.avail_in = static_cast<uInt>(data.size());
            zs.next_out = reinterpret_cast<Bytef *>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, Z_FINISH);
            out.resize(static_cast<qsizetype>(zs.total_out));
            deflateEnd(&zs);
            return out;
        };
        const QByteArray one = gz(body);
        QCOMPARE(gunzip(one + gz("tail")).data, body + "tail");

        QByteArray bad_crc = one;
        bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0xff);
        QCOMPARE(gunzip(bad_crc).outcome, GunzipOutcome::NotGzip);
        QCOMPARE(gunzip(one.left(one.size() - 4)).outcome, GunzipOutcome::Truncated);
        QByteArray broken = one;
        for (int i = 12; i < 40; ++i)
            broken[i] = static_cast<char>(0xff);
        QCOMPARE(gunzip(broken).outcome, GunzipOutcome::Corrupt);
        QCOMPARE(gunzip("ClamAV-VDB:").outcome, GunzipOutcome::NotGzip);
    }

    void direct_download_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");

        QTest::newRow("all from the first mirror")
            << "plain"
            << "404" << true << "Todas las definiciones actualizadas (3 archivos)";
        QTest::newRow("404 then the second mirror")
            << "404"
            << "gzip" << true << "Todas las definiciones actualizadas (3 archivos)";
        QTest::newRow("partial 1/3") << "partial"
                                     << "404" << true << "Actualización parcial: 1/3 archivos";
        QTest::newRow("every attempt fails: three entries")
            << "404"
            << "html" << false
            << "No se pudieron actualizar las definiciones. Errores: main.cvd: 404 Not Found; "
               "main.cvd: not a signature database; daily.cvd: 404 Not Found";
    }

    void direct_download()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, success);
        QFETCH(QString, message);

        Clock::set_override([] { return kNow; });
        Fixture f(options({ _server.url(first), _server.url(second) }));
        QVERIFY(!f.updater->_freshclam_path);

        const auto [ok, text] = f.updater->update();
        QCOMPARE(ok, success);
        QCOMPARE(text, message);
        QCOMPARE(f.stored_update(), success ? QStringLiteral("2024-05-10T12:00:00.123456") : QStringLiteral("<null>"));
        QVERIFY(!QFileInfo::exists(f.updater->freshclam_conf_path()));
        for (const QString &name : DefinitionUpdater::DATABASE_FILES()) {
            const bool expect = success && (first != QLatin1String("partial") || name == QLatin1String("main.cvd"));
            QCOMPARE(QFileInfo::exists(f.db_file(name)), expect);
        }
    }

    void record_failure_after_download_reaches_the_caller()
    {
        Fixture f(options({ _server.url(QStringLiteral("plain")) }));
        // A directory where the settings file belongs makes every save fail.
        QVERIFY(QDir().mkpath(f.config->config_file));
        QVERIFY_THROWS_EXCEPTION(DefinitionUpdateError, f.updater->update());
    }

    void freshclam_step_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("message");

        QTest::newRow("exit 0") << QByteArray("exit 0\n") << "Definiciones actualizadas correctamente";
        QTest::newRow("exit 1: direct download runs")
            << QByteArray("exit 1\n") << "Todas las definiciones actualizadas (3 archivos)";
        QTest::newRow("hang: ended at the limit")
            << QByteArray("exec sleep 600\n") << "Todas las definiciones actualizadas (3 archivos)";
    }

    void freshclam_step()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, message);

        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("record"));
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "printf '%s\\n' \"$$\" \"$@\" > '" + record.toUtf8() + "'\n" + script);
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("plain")) });
        o.freshclam_timeout = std::chrono::milliseconds(500);
        Clock::set_override([] { return kNow; });
        Fixture f(o, bin.path());
        QCOMPARE(f.updater->_freshclam_path, bin.filePath(QStringLiteral("freshclam")));

        const auto [ok, text] = f.updater->update();
        QVERIFY(ok);
        QCOMPARE(text, message);
        QCOMPARE(f.stored_update(), QStringLiteral("2024-05-10T12:00:00.123456"));

        const QString conf = f.updater->freshclam_conf_path();
        QCOMPARE(QString::fromUtf8(read_all(conf)),
            QStringLiteral("DatabaseDirectory %1\nDatabaseMirror 127.0.0.1\nMaxAttempts 3\nScriptedUpdates no\n")
                .arg(f.updater->database_dir));
        QStringList lines = QString::fromUtf8(read_all(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        const QString pid = lines.takeFirst();
        QCOMPARE(lines,
            QStringList({ QStringLiteral("--config-file"), conf, QStringLiteral("--datadir"), f.updater->database_dir,
                QStringLiteral("--quiet") }));
        // Also a hung child is gone once the step returns.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + pid));
    }

    void freshclam_removed_after_start_up()
    {
        QTemporaryDir bin;
        const QString exe = test::write_script(bin.filePath(QStringLiteral("freshclam")), "exit 0\n");
        Fixture f(options({ _server.url(QStringLiteral("404")) }), bin.path());
        QVERIFY(f.updater->_freshclam_path);
        QFile::remove(exe);
        const auto [ok, text] = f.updater->update();
        QVERIFY(!ok);
        QVERIFY(text.startsWith(QStringLiteral("No se pudieron actualizar las definiciones. Errores: main.cvd: 404")));
        QVERIFY(!QFileInfo::exists(f.updater->freshclam_conf_path()));
    }

    void cancel_ends_a_running_update()
    {
        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("pid"));
        test::write_script(bin.filePath(QStringLiteral("freshclam")),
            "echo $$ > '" + record.toUtf8() + ".tmp'; mv '" + record.toUtf8() + ".tmp' '" + record.toUtf8()
                + "'; exec sleep 600\n");
        Fixture f(options({ _server.url(QStringLiteral("plain")) }), bin.path());
        std::pair<bool, QString> result;
        std::unique_ptr<QThread> worker(QThread::create([&] { result = f.updater->update(); }));
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 20000);
        f.updater->cancel();
        QVERIFY(worker->wait(30000));
        QCOMPARE(result.first, false);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromUtf8(read_all(record)).trimmed()));
        // Nothing was downloaded after the cancel, and later requests start nothing.
        QVERIFY(!QFileInfo::exists(f.db_file(QStringLiteral("main.cvd"))));
        QCOMPARE(f.updater->update().first, false);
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
        QCOMPARE(updater._freshclam_path.value_or(QString()), expected);
    }

    void find_freshclam_elsewhere()
    {
        QTemporaryDir bin;
        Fixture f({}, bin.path());
        QVERIFY(!f.updater->_freshclam_path);

        const QString portable
            = test::write_script(f.platform.base_dir + QStringLiteral("/clamav_portable/freshclam"), "exit 0\n");
        QCOMPARE(DefinitionUpdater(*f.config, f.platform)._freshclam_path, portable);

        const QString on_path = test::write_script(bin.filePath(QStringLiteral("freshclam")), "exit 0\n");
        QCOMPARE(DefinitionUpdater(*f.config, f.platform)._freshclam_path, on_path);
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
            test::write_file(f.db_file(name), "ClamAV-VDB:");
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

QTEST_GUILESS_MAIN(TestDefinitionUpdater)
#include "test_definition_updater.moc"
