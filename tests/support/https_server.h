#pragma once

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>

namespace tolvane::test {

// Certificates made at test time with openssl: a test CA with a server certificate
// for 127.0.0.1 that it signed, and a self-signed "rogue" certificate for the same
// address that no client may trust.
struct TestCertificates {
    QString ca_cert;
    QString server_cert;
    QString server_key;
    QString rogue_cert;
    QString rogue_key;
    QList<QSslCertificate> ca() const;
};

// A signature database in the engine's container format (512-byte header, then the
// body) with a made-up signature, so only a stand-in verifier accepts it.
QByteArray test_cvd(qint64 version, const QByteArray &body = QByteArray(3000, 'b'), bool right_md5 = true);

// A stand-in for "sigtool --info" that reports every container verified: the real
// one cannot verify a database that was not signed with the official key. Returns its path.
QString write_accepting_sigtool(const QString &dir);

// Empty paths (and a QWARN) when openssl is missing or fails.
TestCertificates make_test_certificates(const QString &dir);

// tests/support/https_test_server.py run as a child: a real TLS server on 127.0.0.1.
class TestHttpsServer {
public:
    TestHttpsServer() = default;
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer &) = delete;
    TestHttpsServer &operator=(const TestHttpsServer &) = delete;

    // Starts the server and waits until it listens; false when it could not start.
    bool start(const QString &cert, const QString &key, const QString &log_path = {});
    void stop();
    int port() const { return _port; }
    // https://127.0.0.1:<port>/<mode>, a mirror base URL of the given behaviour.
    QString url(const QString &mode) const;

private:
    friend class TestConnectProxy;
    bool _start_script(const QString &script, const QStringList &args);
    QProcess _process;
    int _port = 0;
};

// tests/support/connect_proxy.py run as a child: an HTTP CONNECT proxy on 127.0.0.1
// that logs "CONNECT host:port" for every tunnel.
class TestConnectProxy {
public:
    bool start(const QString &log_path);
    int port() const { return _server._port; }

private:
    TestHttpsServer _server;
};

}  // namespace tolvane::test
