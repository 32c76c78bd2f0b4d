#include "i18n/i18n.h"
#include "scanner/definition_updater.h"
#include "scanner/https_download.h"
#include "scanner/signature_database.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/updater_fixture.h"
#include "ui/update_text.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <zlib.h>

using namespace tolvane;
using namespace tolvane::test;
using Fixture = tolvane::test::UpdaterFixture;
Q_DECLARE_METATYPE(tolvane::UpdateState)

// Fetching one database: HTTPS, redirects, proxies, mirrors and what a download may bring.
class TestDefinitionUpdater : public UpdaterMirrorTest {
    Q_OBJECT

private:
    TestHttpsServer _rogue;
    TestConnectProxy _proxy;
    QString _proxy_log;

private slots:
    void initTestCase()
    {
        start_mirror();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_rogue.start(_certs.rogue_cert, _certs.rogue_key));
        _proxy_log = _certs_dir.filePath(QStringLiteral("proxy.log"));
        QVERIFY(_proxy.start(_proxy_log));
        // Reasons are checked in English; the Spanish of the result texts separately.
        QVERIFY(set_language(QStringLiteral("en")));
    }

    void cleanup()
    {
        Clock::reset();
        set_language(QStringLiteral("en"));
    }

    void download_file_data()
    {
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<QString>("verifier");  // stand-in, sigtool or clamscan (the real ones)
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("error");

        QTest::newRow("plain") << "plain"
                               << "stand-in" << true << "";
        QTest::newRow("gzip content type") << "gzip"
                                           << "stand-in" << true << "";
        QTest::newRow("gzip type, body not gzip: stored as received") << "gzipfake"
                                                                      << "stand-in" << true << "";
        QTest::newRow("other gzip type stays compressed") << "xgzip"
                                                          << "stand-in" << false << "not a signature database";
        QTest::newRow("truncated gzip") << "truncated"
                                        << "stand-in" << false << "ended before the end";
        QTest::newRow("redirect") << "redirect"
                                  << "stand-in" << true << "";
        QTest::newRow("redirect to plain http") << "redirecthttp"
                                                << "stand-in" << false << "HTTPS to plain HTTP";
        QTest::newRow("404") << "404"
                             << "stand-in" << false << "404 Not Found";
        QTest::newRow("html error page answered with 200") << "html"
                                                           << "stand-in" << false << "not a signature database";
        QTest::newRow("server stops sending") << "stall"
                                              << "stand-in" << false << "timed out";
        QTest::newRow("untrusted certificate") << "rogue"
                                               << "stand-in" << false << "certificate";
        QTest::newRow("Content-Length over the limit") << "big"
                                                       << "stand-in" << false << "larger than the limit";
        QTest::newRow("no Content-Length, body over the limit") << "bignolen"
                                                                << "stand-in" << false << "larger than the limit";
        QTest::newRow("gzip bomb") << "bomb"
                                   << "stand-in" << false << "larger than the limit";
        QTest::newRow("cut short without Content-Length") << "cut"
                                                          << "stand-in" << false << "does not match the MD5";
        QTest::newRow("wrong MD5 in the header") << "badmd5"
                                                 << "stand-in" << false << "does not match the MD5";
        QTest::newRow("older than installed")
            << "v26999"
            << "stand-in" << false << "version 26999 is older than the installed one (27000)";
        // Accepted, and left as it is: nothing changes.
        QTest::newRow("same version as installed") << "v27000"
                                                   << "stand-in" << true << "";
        QTest::newRow("redirect to a bad certificate: the TLS error, not 302") << "redirectbad"
                                                                               << "stand-in" << false << "certificate";
        QTest::newRow("redirect loop") << "loop"
                                       << "stand-in" << false << "too many redirects";
        // Every transfer ends, whatever the mirror sends.
        QTest::newRow("error page that never ends") << "endless404"
                                                    << "stand-in" << false << "404 Not Found";
        QTest::newRow("one byte a second") << "trickle"
                                           << "stand-in" << false << "the mirror is too slow";
        QTest::newRow("forged signature: sigtool refuses")
            << "plain"
            << "sigtool" << false << "the engine refused it: Can't verify database integrity";
        QTest::newRow("forged signature: a trial load refuses")
            << "plain"
            << "clamscan" << false << "the engine refused it: Can't verify database integrity";
    }

    void download_file()
    {
        QFETCH(QString, mirror);
        QFETCH(QString, verifier);
        QFETCH(bool, stored);
        QFETCH(QString, error);

        QString base = _server.url(mirror);
        if (mirror == QLatin1String("rogue"))
            base = _rogue.url(QStringLiteral("plain"));
        if (mirror == QLatin1String("redirectbad"))
            base = _server.url(QStringLiteral("redirectbad/%1").arg(_rogue.port()));
        DefinitionUpdaterOptions o = options({ base }, mirror == QLatin1String("stall") ? 500 : 20000);
        // The trickle's rate is measured over a short window here; the program's is a minute.
        // Only there: on a busy machine the test server may take longer than that to start
        // sending a large body.
        if (mirror == QLatin1String("trickle"))
            o.download_rate_window = std::chrono::milliseconds(2000);
        if (verifier != QLatin1String("stand-in")) {
            const QString tool = QStandardPaths::findExecutable(verifier);
            if (tool.isEmpty())
                QSKIP("the engine's tool is not installed");
            o.sigtool_path = verifier == QLatin1String("sigtool") ? tool : QString();
            o.clamscan_path = verifier == QLatin1String("clamscan") ? tool : QString();
        }
        Fixture f(o);
        const QString destination = f.db_file(QStringLiteral("daily.cvd"));
        const QByteArray installed = cvd(27000);
        test::write_file(destination, installed);

        const UpdateReason reason = f.updater->download_file(base + QStringLiteral("/daily.cvd"), destination);
        const QString result = update_reason_text(reason);
        if (stored) {
            QVERIFY2(reason.ok(), qPrintable(result));
            if (mirror == QLatin1String("v27000"))
                QCOMPARE(read_all(destination), installed);
            else
                QCOMPARE(version_of(destination), kServedVersion);
        } else {
            QVERIFY2(result.contains(error, Qt::CaseInsensitive), qPrintable(result));
            QVERIFY2(!result.contains(QStringLiteral("302")), qPrintable(result));
            QCOMPARE(read_all(destination), installed);
        }
        // Only the file itself is left behind: no temporary file survives a failure.
        QCOMPARE(QDir(f.updater->database_dir).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("daily.cvd") });
    }

    void header_fields_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("version");  // -1: refused

        const QByteArray md5(32, 'a');
        auto pad = [](QByteArray h) { return h + QByteArray(512 - h.size(), ' ') + "body"; };
        QTest::newRow("complete") << pad("ClamAV-VDB:1 Jan 2025 00-00 +0000:62:6:90:" + md5 + ":sig:builder:1")
                                  << qint64(62);
        QTest::newRow("without the build stamp") << pad("ClamAV-VDB:t:7:1:90:" + md5 + ":sig:builder") << qint64(7);
        QTest::newRow("fields missing") << pad("ClamAV-VDB:t:7:1:90:" + md5) << qint64(-1);
        QTest::newRow("version not a number") << pad("ClamAV-VDB:t:x7:1:90:" + md5 + ":sig:b") << qint64(-1);
        QTest::newRow("MD5 too short") << pad("ClamAV-VDB:t:7:1:90:abc:sig:b") << qint64(-1);
        QTest::newRow("MD5 not hex") << pad("ClamAV-VDB:t:7:1:90:" + QByteArray(32, 'z') + ":sig:b") << qint64(-1);
        QTest::newRow("empty signature") << pad("ClamAV-VDB:t:7:1:90:" + md5 + "::b") << qint64(-1);
        QTest::newRow("shorter than a header") << QByteArray("ClamAV-VDB:t:7:1:90:" + md5 + ":sig:b") << qint64(-1);
        QTest::newRow("other magic") << pad("ClamAV-XYZ:t:7:1:90:" + md5 + ":sig:b") << qint64(-1);
    }

    void header_fields()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, version);
        const std::optional<CvdHeader> h = parse_cvd_header(head);
        QCOMPARE(h ? h->version : -1, version);
    }

    void download_sends_the_user_agent()
    {
        Fixture f(options({ _server.url(QStringLiteral("plain")) }));
        QFile::remove(_request_log);
        const UpdateReason reason = f.updater->download_file(
            _server.url(QStringLiteral("plain")) + QStringLiteral("/main.cvd"), f.db_file(QStringLiteral("main.cvd")));
        QVERIFY2(reason.ok(), qPrintable(update_reason_text(reason)));
        QCOMPARE(read_all(_request_log), QByteArray("/plain/main.cvd\tTolvane-Antivirus/2.0 (ClamAV-Update)\n"));
    }

    void download_through_the_proxy_data()
    {
        QTest::addColumn<QString>("no_proxy");
        QTest::addColumn<bool>("proxied");
        QTest::newRow("https_proxy set") << "" << true;
        QTest::newRow("host in no_proxy") << "localhost, .example.com,127.0.0.1" << false;
        QTest::newRow("other hosts in no_proxy") << "example.com,127.0.0.2" << true;
    }

    void download_through_the_proxy()
    {
        QFETCH(QString, no_proxy);
        QFETCH(bool, proxied);
        Fixture f(options({ _server.url(QStringLiteral("plain")) }));
        f.platform.environment.insert(
            QStringLiteral("https_proxy"), QStringLiteral("http://127.0.0.1:%1/").arg(_proxy.port()));
        f.platform.environment.insert(QStringLiteral("no_proxy"), no_proxy);
        DefinitionUpdater updater(*f.config, f.platform, options({ _server.url(QStringLiteral("plain")) }));
        QFile::remove(_proxy_log);
        const UpdateReason reason = updater.download_file(
            _server.url(QStringLiteral("plain")) + QStringLiteral("/main.cvd"), f.db_file(QStringLiteral("main.cvd")));
        QVERIFY2(reason.ok(), qPrintable(update_reason_text(reason)));
        QCOMPARE(version_of(f.db_file(QStringLiteral("main.cvd"))), kServedVersion);
        QCOMPARE(read_all(_proxy_log),
            proxied ? QStringLiteral("CONNECT 127.0.0.1:%1\n").arg(_server.port()).toUtf8() : QByteArray());
    }

    void proxy_from_the_environment_data()
    {
        QTest::addColumn<QStringList>("env");  // NAME=value
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");  // host:port user password, or empty

        const QString url = QStringLiteral("https://database.clamav.net/main.cvd");
        QTest::newRow("none") << QStringList {} << url << "";
        QTest::newRow("lower case") << QStringList { "https_proxy=http://proxy:3128" } << url << "proxy:3128  ";
        QTest::newRow("upper case") << QStringList { "HTTPS_PROXY=proxy.lan:8080" } << url << "proxy.lan:8080  ";
        QTest::newRow("lower case wins") << QStringList { "https_proxy=a:1", "HTTPS_PROXY=b:2" } << url << "a:1  ";
        QTest::newRow("no port: curl's 1080") << QStringList { "https_proxy=http://proxy/" } << url << "proxy:1080  ";
        QTest::newRow("credentials") << QStringList { "https_proxy=http://u%40x:p%3Aw@proxy:3128" } << url
                                     << "proxy:3128 u@x p:w";
        QTest::newRow("socks is not spoken") << QStringList { "https_proxy=socks5://proxy:1080" } << url << "";
        QTest::newRow("no_proxy *") << QStringList { "https_proxy=proxy:1", "no_proxy=*" } << url << "";
        QTest::newRow("no_proxy domain") << QStringList { "https_proxy=proxy:1", "no_proxy=clamav.net" } << url << "";
        QTest::newRow("no_proxy leading dot")
            << QStringList { "https_proxy=proxy:1", "NO_PROXY=.clamav.net" } << url << "";
        QTest::newRow("no_proxy other port")
            << QStringList { "https_proxy=proxy:1", "no_proxy=clamav.net:8443" } << url << "proxy:1  ";
        QTest::newRow("no_proxy suffix is not a domain")
            << QStringList { "https_proxy=proxy:1", "no_proxy=av.net" } << url << "proxy:1  ";
    }

    void proxy_from_the_environment()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QProcessEnvironment e;
        for (const QString &pair : env)
            e.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        const std::optional<ProxySetting> p = proxy_for(QUrl(url), e);
        QCOMPARE(p ? QStringLiteral("%1:%2 %3 %4").arg(p->host).arg(p->port).arg(p->user, p->password) : QString(),
            expected);
    }

    void gunzip_outcomes()
    {
        const QByteArray body = cvd(1);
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
        // Output is bounded like the download itself: 1 MB of zeros packs into 1 KB.
        const QByteArray bomb = gz(QByteArray(1 << 20, '\0'));
        QVERIFY(bomb.size() < 4096);
        QCOMPARE(gunzip(bomb, 100000).outcome, GunzipOutcome::TooLarge);
        QCOMPARE(gunzip(bomb, 1 << 20).data.size(), 1 << 20);
    }

    void direct_download_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<UpdateState>("outcome");
        QTest::addColumn<QString>("message");

        // The Spanish texts are the updater's original words, now its Spanish translation.
        const QString es_all = QStringLiteral("Todas las definiciones actualizadas (3 archivos)\n"
                                              "main.cvd: actualizado a la versión 27001\n"
                                              "daily.cvd: actualizado a la versión 27001\n"
                                              "bytecode.cvd: actualizado a la versión 27001");
        QTest::newRow("all from the first mirror") << "es"
                                                   << "plain"
                                                   << "404" << UpdateState::Updated << es_all;
        QTest::newRow("404 then the second mirror") << "es"
                                                    << "404"
                                                    << "gzip" << UpdateState::Updated << es_all;
        QTest::newRow("partial 1/3: every file named") << "es"
                                                       << "partial"
                                                       << "404" << UpdateState::Partial
                                                       << "Actualización parcial: 1/3 archivos\n"
                                                          "main.cvd: actualizado a la versión 27001\n"
                                                          "daily.cvd: no actualizado (404 Not Found)\n"
                                                          "bytecode.cvd: no actualizado (404 Not Found)";
        QTest::newRow("every attempt fails: every file and mirror named")
            << "es"
            << "404"
            << "html" << UpdateState::Failed
            << "No se pudieron actualizar las definiciones. Errores: main.cvd: no actualizado (404 Not Found; no es "
               "una base de firmas (falta una cabecera completa)); daily.cvd: no actualizado (404 Not Found; no es una "
               "base de firmas (falta una cabecera completa)); bytecode.cvd: no actualizado (404 Not Found; no es una "
               "base de firmas (falta una cabecera completa))";
        QTest::newRow("English interface")
            << "en"
            << "plain"
            << "404" << UpdateState::Updated
            << "All definitions updated (3 files)\nmain.cvd: updated to version 27001\n"
               "daily.cvd: updated to version 27001\nbytecode.cvd: updated to version 27001";
        const QString md5 = QStringLiteral("not updated (404 Not Found; the content does not match the MD5 in its "
                                           "header (download cut short or damaged))");
        QTest::newRow("English failure") << "en"
                                         << "404"
                                         << "badmd5" << UpdateState::Failed
                                         << "The definitions could not be updated. Errors: main.cvd: " + md5
                + "; daily.cvd: " + md5 + "; bytecode.cvd: " + md5;
        QTest::newRow("one good, one forged, one missing: each with its reasons")
            << "en"
            << "mixed"
            << "404" << UpdateState::Partial
            << "Partial update: 1/3 files\nmain.cvd: updated to version 27001\ndaily.cvd: not updated (the content "
               "does not match the MD5 in its header (download cut short or damaged); 404 Not Found)\n"
               "bytecode.cvd: not updated (404 Not Found)";
        QTest::newRow("German partial")
            << "de"
            << "partial"
            << "404" << UpdateState::Partial
            << "Teilweise aktualisiert: 1/3 Dateien\nmain.cvd: auf Version 27001 aktualisiert\n"
               "daily.cvd: nicht aktualisiert (404 Not Found)\n"
               "bytecode.cvd: nicht aktualisiert (404 Not Found)";
    }

    void direct_download()
    {
        QFETCH(QString, language);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(UpdateState, outcome);
        QFETCH(QString, message);
        const bool success = outcome != UpdateState::Failed;

        QVERIFY(set_language(language));
        Clock::set_override([] { return kNow; });
        Fixture f(options({ _server.url(first), _server.url(second) }));
        QVERIFY(!f.updater->freshclam_path());

        const UpdateResult result = f.updater->update();
        QCOMPARE(result.state, outcome);
        QCOMPARE(update_report_text(result), message);
        QCOMPARE(f.stored_update(), success ? QStringLiteral("2024-05-10T12:00:00.123456") : QStringLiteral("<null>"));
        QStringList expected;
        for (const QString &name : DefinitionUpdater::DATABASE_FILES()) {
            if (success && (outcome == UpdateState::Updated || name == QLatin1String("main.cvd")))
                expected << name;
        }
        // Nothing but the signature files: no freshclam.conf, no leftovers.
        expected.sort();
        QCOMPARE(QDir(f.updater->database_dir).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
    }

    void private_mirror_is_tried_first_data()
    {
        QTest::addColumn<QString>("own");
        QTest::addColumn<QStringList>("requested");  // in order, for main.cvd
        QTest::newRow("it has the file") << "plain" << QStringList { "/plain/main.cvd" };
        QTest::newRow("it fails: the official mirrors follow")
            << "404" << QStringList { "/404/main.cvd", "/gzip/main.cvd" };
        QTest::newRow("an http:// address is never used") << "http" << QStringList { "/gzip/main.cvd" };
    }

    void private_mirror_is_tried_first()
    {
        QFETCH(QString, own);
        QFETCH(QStringList, requested);
        Fixture f(options({ _server.url(QStringLiteral("gzip")) }));
        const QString url = own == QLatin1String("http")
            ? QStringLiteral("http://127.0.0.1:%1/plain").arg(_server.port())
            : _server.url(own) + QStringLiteral("/");
        QVERIFY(f.config->set("private_mirror", url.toStdString()));
        QFile::remove(_request_log);
        QVERIFY(f.updater->update().ok());
        QStringList main_requests;
        for (const QString &line : requests())
            if (line.section(QLatin1Char('\t'), 0, 0).endsWith(QStringLiteral("/main.cvd")))
                main_requests << line.section(QLatin1Char('\t'), 0, 0);
        QCOMPARE(main_requests, requested);
    }

    void private_mirror_validation_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty: none") << "" << true;
        QTest::newRow("https host") << "https://mirror.example.com" << true;
        QTest::newRow("https with port and path") << "https://10.0.0.5:8443/clamav/" << true;
        QTest::newRow("plain http") << "http://mirror.example.com" << false;
        QTest::newRow("no scheme") << "mirror.example.com" << false;
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("credentials") << "https://u:p@mirror.example.com" << false;
        QTest::newRow("query") << "https://mirror.example.com/?a=1" << false;
        QTest::newRow("blank inside") << "https://mirror.example.com/a b" << false;
        QTest::newRow("line break") << "https://mirror.example.com/\nDatabaseMirror evil" << false;
    }

    void private_mirror_validation()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QCOMPARE(DefinitionUpdater::is_valid_private_mirror(url), valid);
    }

    void record_failure_after_download_reaches_the_caller()
    {
        Fixture f(options({ _server.url(QStringLiteral("plain")) }));
        // A directory where the settings file belongs makes every save fail.
        QVERIFY(QDir().mkpath(f.config->config_file));
        QVERIFY_THROWS_EXCEPTION(DefinitionUpdateError, f.updater->update());
    }

    void no_network_and_the_overall_deadline_data()
    {
        QTest::addColumn<QStringList>("mirrors");
        QTest::addColumn<int>("deadline_ms");
        QTest::addColumn<QString>("message");
        // Names under .invalid never resolve, on any network.
        QTest::newRow("no mirror resolves")
            << QStringList { "https://database.clamav.invalid", "https://mirror.tolvane.invalid" } << -1
            << "No network connection (could not reach any mirror)";
        const QString late = QStringLiteral("not updated (the update took longer than 0.0333 minutes and was stopped)");
        QTest::newRow("a mirror that never finishes meets the deadline")
            << QStringList { "slow" } << 2000
            << "The definitions could not be updated. Errors: main.cvd: " + late + "; daily.cvd: " + late
                + "; bytecode.cvd: " + late;
    }

    void no_network_and_the_overall_deadline()
    {
        QFETCH(QStringList, mirrors);
        QFETCH(int, deadline_ms);
        QFETCH(QString, message);
        for (QString &m : mirrors)
            if (!m.startsWith(QStringLiteral("https://")))
                m = _server.url(m);
        DefinitionUpdaterOptions o = options(mirrors);
        o.max_database_bytes = -1;
        if (deadline_ms >= 0)
            o.update_deadline = std::chrono::milliseconds(deadline_ms);
        Fixture f(o);
        QElapsedTimer clock;
        clock.start();
        const UpdateResult result = f.updater->update();
        QCOMPARE(result.state, UpdateState::Failed);
        QCOMPARE(update_report_text(result), message);
        if (deadline_ms >= 0)
            QVERIFY2(clock.elapsed() < deadline_ms + 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
        QCOMPARE(f.stored_update(), QStringLiteral("<null>"));
    }

    void cancel_during_a_slow_download()
    {
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("slow")) });
        o.max_database_bytes = -1;
        Fixture f(o);
        // The staging folder is looked for in a temporary directory of this test's own.
        const QByteArray old_tmp = qgetenv("TMPDIR");
        const QString tmp = f.home.make_dir(QStringLiteral("tmp"));
        qputenv("TMPDIR", QFile::encodeName(tmp));
        QFile::remove(_request_log);
        std::atomic<bool> stop { false };
        UpdateResult result;
        std::unique_ptr<QThread> worker(QThread::create([&] { result = f.updater->update(&stop); }));
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(requests().size() == 1, 20000);
        QTest::qWait(300);
        QVERIFY(!QDir(tmp).isEmpty());
        QElapsedTimer clock;
        clock.start();
        stop = true;
        QVERIFY(worker->wait(10000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        qputenv("TMPDIR", old_tmp);
        QCOMPARE(result.state, UpdateState::Cancelled);
        QCOMPARE(update_report_text(result), t(QStringLiteral("updates_result_cancelled")));
        QCOMPARE(requests().size(), 1);
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
        QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(f.stored_update(), QStringLiteral("<null>"));
        // A cancel ends that update only: the next one runs.
        QVERIFY(f.config->set("private_mirror", _server.url(QStringLiteral("plain")).toStdString()));
        QCOMPARE(f.updater->update().state, UpdateState::Updated);
    }

    void quit_during_a_slow_download_ends_within_a_second()
    {
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("slow")) });
        o.max_database_bytes = -1;
        Fixture f(o);
        QFile::remove(_request_log);
        UpdateResult result;
        std::unique_ptr<QThread> worker(QThread::create([&] { result = f.updater->update(); }));
        worker->start();
        // Well into the body: the server has been asked and is sending.
        QTRY_VERIFY_WITH_TIMEOUT(requests().size() == 1, 20000);
        QTest::qWait(300);
        QElapsedTimer clock;
        clock.start();
        f.updater->cancel();
        QVERIFY(worker->wait(10000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result.state, UpdateState::Cancelled);
        QCOMPARE(update_report_text(result), t(QStringLiteral("updates_result_cancelled")));
        QCOMPARE(requests().size(), 1);
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDefinitionUpdater)
#include "test_definition_updater.moc"
