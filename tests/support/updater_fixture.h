#pragma once

#include "scanner/definition_updater.h"
#include "scanner/signature_database.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QDir>
#include <QObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace tolvane::test {

inline const LocalDateTime kNow { QDate(2024, 5, 10), QTime(12, 0, 0), 123456 };

inline LocalDateTime shifted(qint64 seconds)
{
    const QDateTime base(kNow.date, kNow.time);
    return LocalDateTime::from_qdatetime(base.addSecs(seconds), kNow.microsecond);
}

inline QByteArray cvd(qint64 version, const QByteArray &body = QByteArray(3000, 'b'), bool right_md5 = true)
{
    return test_cvd(version, body, right_md5);
}

// The version the test server gives its databases unless told otherwise.
constexpr qint64 kServedVersion = 27001;

inline qint64 version_of(const QString &path)
{
    const std::optional<CvdHeader> h = read_cvd_header(path);
    return h ? h->version : -1;
}

// One updater in a private HOME, with a search path and portable directory of
// its own so the machine's real freshclam is never found.
struct UpdaterFixture {
    TestHome home;
    Platform platform;
    std::unique_ptr<Config> config;
    std::unique_ptr<DefinitionUpdater> updater;

    explicit UpdaterFixture(const DefinitionUpdaterOptions &options = {}, const QString &path_dir = {})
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

// The test certificates, the HTTPS mirror on 127.0.0.1 and the accepting sigtool
// that the updater test programs share; each derived test class starts them in
// its initTestCase.
class UpdaterMirrorTest : public QObject {
protected:
    QTemporaryDir _certs_dir;
    TestCertificates _certs;
    TestHttpsServer _server;
    QString _request_log;
    QString _accepting_sigtool;

    void start_mirror()
    {
        QVERIFY(_certs_dir.isValid());
        _certs = make_test_certificates(_certs_dir.path());
        QVERIFY2(!_certs.ca_cert.isEmpty(), "openssl could not make the test certificates");
        QCOMPARE(_certs.ca().size(), 1);
        _request_log = _certs_dir.filePath(QStringLiteral("requests.log"));
        QVERIFY(_server.start(_certs.server_cert, _certs.server_key, _request_log));
        _accepting_sigtool = write_accepting_sigtool(_certs_dir.path());
    }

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
};

}  // namespace tolvane::test
