#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scanner/https_download.h"
#include "scanner/signature_database.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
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

QByteArray cvd(qint64 version, const QByteArray &body = QByteArray(3000, 'b'), bool right_md5 = true)
{
    return test::test_cvd(version, body, right_md5);
}

// The version the test server gives its databases unless told otherwise.
constexpr qint64 kServedVersion = 27001;

qint64 version_of(const QString &path)
{
    const std::optional<CvdHeader> h = read_cvd_header(path);
    return h ? h->version : -1;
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
    test::TestConnectProxy _proxy;
    QString _request_log;
    QString _proxy_log;
    QString _accepting_sigtool;

    DefinitionUpdaterOptions options(const QStringList &mirrors, int inactivity_ms = 20000) const
    {
        DefinitionUpdaterOptions o;
        o.mirrors = mirrors;
        o.extra_ca_certificates = _certs.ca();
        o.download_inactivity_timeout = std::chrono::milliseconds(inactivity_ms);
        o.sigtool_path = _accepting_sigtool;
        // Small enough that the server's oversized answers pass it quickly.
        o.max_database_bytes = 1 << 20;
        return o;
    }
    QStringList requests() const
    {
        return QString::fromUtf8(read_all(_request_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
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
        _proxy_log = _certs_dir.filePath(QStringLiteral("proxy.log"));
        QVERIFY(_proxy.start(_proxy_log));
        _accepting_sigtool = test::write_accepting_sigtool(_certs_dir.path());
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
        QTest::newRow("same version as installed") << "v27000"
                                                   << "stand-in" << true << "";
        QTest::newRow("redirect to a bad certificate: the TLS error, not 302") << "redirectbad"
                                                                               << "stand-in" << false << "certificate";
        QTest::newRow("redirect loop") << "loop"
                                       << "stand-in" << false << "too many redirects";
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

        const QString result = f.updater->_download_file(base + QStringLiteral("/daily.cvd"), destination);
        if (stored) {
            QCOMPARE(result, QString());
            QCOMPARE(version_of(destination), mirror.startsWith(QLatin1Char('v')) ? 27000 : kServedVersion);
            QVERIFY(read_all(destination) != installed);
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
        QCOMPARE(f.updater->_download_file(_server.url(QStringLiteral("plain")) + QStringLiteral("/main.cvd"),
                     f.db_file(QStringLiteral("main.cvd"))),
            QString());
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
        QCOMPARE(updater._download_file(_server.url(QStringLiteral("plain")) + QStringLiteral("/main.cvd"),
                     f.db_file(QStringLiteral("main.cvd"))),
            QString());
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
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");

        // The Spanish texts are the updater's original words, now its Spanish translation.
        QTest::newRow("all from the first mirror")
            << "es"
            << "plain"
            << "404" << true << "Todas las definiciones actualizadas (3 archivos)";
        QTest::newRow("404 then the second mirror")
            << "es"
            << "404"
            << "gzip" << true << "Todas las definiciones actualizadas (3 archivos)";
        QTest::newRow("partial 1/3") << "es"
                                     << "partial"
                                     << "404" << true << "Actualización parcial: 1/3 archivos";
        QTest::newRow("every attempt fails: three entries")
            << "es"
            << "404"
            << "html" << false
            << "No se pudieron actualizar las definiciones. Errores: main.cvd: 404 Not Found; "
               "main.cvd: no es una base de firmas (falta una cabecera completa); daily.cvd: 404 Not Found";
        QTest::newRow("English interface") << "en"
                                           << "plain"
                                           << "404" << true << "All definitions updated (3 files)";
        QTest::newRow("English failure")
            << "en"
            << "404"
            << "badmd5" << false
            << "The definitions could not be updated. Errors: main.cvd: 404 Not Found; main.cvd: the content does "
               "not match the MD5 in its header (download cut short or damaged); daily.cvd: 404 Not Found";
        QTest::newRow("German partial") << "de"
                                        << "partial"
                                        << "404" << true << "Teilweise aktualisiert: 1/3 Dateien";
    }

    void direct_download()
    {
        QFETCH(QString, language);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, success);
        QFETCH(QString, message);

        QVERIFY(set_language(language));
        Clock::set_override([] { return kNow; });
        Fixture f(options({ _server.url(first), _server.url(second) }));
        QVERIFY(!f.updater->_freshclam_path);

        const auto [ok, text] = f.updater->update();
        QCOMPARE(ok, success);
        QCOMPARE(text, message);
        QCOMPARE(f.stored_update(), success ? QStringLiteral("2024-05-10T12:00:00.123456") : QStringLiteral("<null>"));
        QStringList expected;
        for (const QString &name : DefinitionUpdater::DATABASE_FILES()) {
            if (success && (first != QLatin1String("partial") || name == QLatin1String("main.cvd")))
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
        QVERIFY(f.updater->update().first);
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

    void freshclam_step_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("installed");  // name=version after the update

        // $4 is the staging folder freshclam is given; `new` and `old` lie beside the script.
        const QString db = QStringLiteral("daily.cvd=27000 main.cvd=27000");
        QTest::newRow("exit 0, nothing new")
            << QByteArray("exit 0\n") << "404" << true << "Definiciones actualizadas correctamente" << db.split(' ');
        QTest::newRow("exit 0, a newer daily.cld: verified, installed, daily.cvd gone")
            << QByteArray("cp \"$(dirname \"$0\")/new\" \"$4/daily.cld\"; rm \"$4/daily.cvd\"\n") << "404" << true
            << "Definiciones actualizadas correctamente" << QStringList { "daily.cld=27005", "main.cvd=27000" };
        QTest::newRow("exit 0, an older daily.cld: refused by name, the download runs")
            << QByteArray("cp \"$(dirname \"$0\")/old\" \"$4/daily.cld\"\n") << "404" << false
            << "No se pudieron actualizar las definiciones. Errores: daily.cld: la versión 26000 es anterior a la "
               "instalada (27000); main.cvd: 404 Not Found; daily.cvd: 404 Not Found"
            << db.split(' ');
        QTest::newRow("exit 0, a broken main.cvd: refused, the download brings it")
            << QByteArray("head -c 100 \"$(dirname \"$0\")/new\" > \"$4/main.cvd\"\n") << "plain" << true
            << "Todas las definiciones actualizadas (3 archivos)"
            << QStringList { "bytecode.cvd=27001", "daily.cvd=27001", "main.cvd=27001" };
        QTest::newRow("exit 1: direct download runs")
            << QByteArray("exit 1\n") << "plain" << true << "Todas las definiciones actualizadas (3 archivos)"
            << QStringList { "bytecode.cvd=27001", "daily.cvd=27001", "main.cvd=27001" };
        QTest::newRow("hang: ended at the limit")
            << QByteArray("exec sleep 600\n") << "plain" << true << "Todas las definiciones actualizadas (3 archivos)"
            << QStringList { "bytecode.cvd=27001", "daily.cvd=27001", "main.cvd=27001" };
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
            "{ printf '%s\\n' \"$$\" \"$@\"; stat -c %a \"$4\"; ls \"$4\"; } > '" + record.toUtf8() + "'\n"
                + "cp \"$2\" '" + record.toUtf8() + ".conf'\n" + script);
        DefinitionUpdaterOptions o = options({ _server.url(mirror) });
        o.freshclam_timeout = std::chrono::milliseconds(500);
        Clock::set_override([] { return kNow; });
        Fixture f(o, bin.path());
        QCOMPARE(f.updater->_freshclam_path, bin.filePath(QStringLiteral("freshclam")));
        test::write_file(f.db_file(QStringLiteral("main.cvd")), cvd(27000));
        test::write_file(f.db_file(QStringLiteral("daily.cvd")), cvd(27000));

        const auto [ok, text] = f.updater->update();
        QCOMPARE(ok, success);
        QCOMPARE(text, message);
        QCOMPARE(f.stored_update(), success ? QStringLiteral("2024-05-10T12:00:00.123456") : QStringLiteral("<null>"));
        QStringList now;
        for (const QString &name : QDir(f.updater->database_dir).entryList(QDir::Files | QDir::Hidden, QDir::Name))
            now << QStringLiteral("%1=%2").arg(name).arg(version_of(f.db_file(name)));
        QCOMPARE(now, installed);

        QStringList lines = QString::fromUtf8(read_all(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 9);
        const QString pid = lines.takeFirst();
        const QString staging = lines[3];
        QCOMPARE(lines.mid(0, 5),
            QStringList({ QStringLiteral("--config-file"), staging + QStringLiteral("/freshclam.conf"),
                QStringLiteral("--datadir"), staging, QStringLiteral("--quiet") }));
        // A private folder under the temporary directory, with the current databases in it.
        QVERIFY2(staging.startsWith(QDir::tempPath() + QLatin1Char('/')), qPrintable(staging));
        QCOMPARE(lines[5], QStringLiteral("700"));
        QCOMPARE(lines.mid(6),
            QStringList({ QStringLiteral("daily.cvd"), QStringLiteral("freshclam.conf"), QStringLiteral("main.cvd") }));
        QVERIFY(!QFileInfo::exists(staging));
        QCOMPARE(QString::fromUtf8(read_all(record + QStringLiteral(".conf"))),
            QStringLiteral("DatabaseDirectory %1\nDatabaseMirror 127.0.0.1\nMaxAttempts 3\nScriptedUpdates no\n")
                .arg(staging));
        // Also a hung child is gone once the step returns.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/") + pid));
    }

    void freshclam_keeps_its_state_outside_the_database_folder()
    {
        QTemporaryDir bin;
        test::write_script(bin.filePath(QStringLiteral("freshclam")), "echo run >> \"$4/freshclam.dat\"\n");
        Fixture f(options({ _server.url(QStringLiteral("404")) }), bin.path());
        QVERIFY(f.updater->update().first);
        QVERIFY(f.updater->update().first);
        QCOMPARE(read_all(f.config->config_dir + QStringLiteral("/freshclam/freshclam.dat")), QByteArray("run\nrun\n"));
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
    }

    void freshclam_is_given_the_proxy_and_the_private_mirror()
    {
        Fixture f(options({ QStringLiteral("https://database.clamav.net") }));
        f.platform.environment.insert(QStringLiteral("https_proxy"), QStringLiteral("http://u:p%40ss@proxy.lan:3128"));
        DefinitionUpdater updater(*f.config, f.platform, options({ QStringLiteral("https://database.clamav.net") }));
        const QString head = QStringLiteral(
            "DatabaseDirectory /tmp/s\nDatabaseMirror database.clamav.net\nMaxAttempts 3\nScriptedUpdates no\n");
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
        test::write_script(bin.filePath(QStringLiteral("freshclam")), "echo broken > \"$4/daily.cvd\"; exit 1\n");
        Fixture f(options({ _server.url(QStringLiteral("404")) }), bin.path());
        // What an older version left behind goes when the updater starts.
        test::write_file(f.db_file(QStringLiteral("freshclam.conf")), "DatabaseDirectory x\n");
        test::write_file(f.db_file(QStringLiteral("freshclam.dat")), "state");
        DefinitionUpdater updater(*f.config, f.platform, options({ _server.url(QStringLiteral("404")) }));
        QVERIFY(!updater.update().first);
        QCOMPARE(QDir(updater.database_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
        ClamAVScanner scanner(*f.config, f.platform);
        QVERIFY(!scanner.scan_command({ QStringLiteral("/x") }).contains(QStringLiteral("--database")));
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
        QVERIFY(text.startsWith(QStringLiteral("The definitions could not be updated. Errors: main.cvd: 404")));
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

    void quit_during_a_slow_download_ends_within_a_second()
    {
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("slow")) });
        o.max_database_bytes = -1;
        Fixture f(o);
        QFile::remove(_request_log);
        std::pair<bool, QString> result;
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
        QCOMPARE(result, std::make_pair(false, t(QStringLiteral("updates_result_cancelled"))));
        QCOMPARE(requests().size(), 1);
        QVERIFY(QDir(f.updater->database_dir).isEmpty());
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
            test::write_file(f.db_file(name), cvd(1));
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
