/*
 * Gives tests a local TLS server, a CONNECT proxy and the files they need: certificates, a
 * signature database and a replacement sigtool. Certificates are made by a chain of openssl runs
 * in one directory, where later steps read files written by earlier ones. Server and proxy share
 * one launcher, which starts a Python script and waits for the port it prints on standard output.
 * That port is what the URLs are built from, so a start must succeed before a URL is of use.
 */
#include "support/https_server.h"

#include "support/test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>

namespace tolvane::test {

namespace {

bool run_openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished() also returns false when openssl could not be started, so a missing program
    // ends up here as well.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning(
            "openssl %s failed: %s", qPrintable(args.join(QLatin1Char(' '))), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

QStringList ec_key_args()
{
    // With -nodes the key is written unencrypted, so openssl does not stop to ask for a
    // passphrase.
    return { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };
}

}  // namespace

QList<QSslCertificate> TestCertificates::ca() const
{
    return QSslCertificate::fromPath(ca_cert);
}

TestCertificates make_test_certificates(const QString &dir)
{
    QDir().mkpath(dir);
    QFile ext(dir + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return {};
    // Clients check an IP address against subjectAltName, so the address must be listed there, not
    // just in the common name.
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();

    const QString days = QStringLiteral("2");
    bool ok = run_openssl(QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + ec_key_args()
            + QStringList { QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                QStringLiteral("ca.pem"), QStringLiteral("-days"), days, QStringLiteral("-subj"),
                QStringLiteral("/CN=Tolvane Test CA") },
        dir);
    ok = ok
        && run_openssl(QStringList { QStringLiteral("req") } + ec_key_args()
                + QStringList { QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                    QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1") },
            dir);
    // Signs the request with the CA made in the first step. The extensions come from server.ext,
    // because the request itself carries none of them.
    ok = ok
        && run_openssl(
            { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                QStringLiteral("-days"), days, QStringLiteral("-extfile"), QStringLiteral("server.ext") },
            dir);
    // Same address as the server certificate but signed by its own key, so a client refuses it for
    // its issuer and not for a name mismatch.
    ok = ok
        && run_openssl(QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + ec_key_args()
                + QStringList { QStringLiteral("-keyout"), QStringLiteral("rogue.key"), QStringLiteral("-out"),
                    QStringLiteral("rogue.pem"), QStringLiteral("-days"), days, QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                    QStringLiteral("subjectAltName=IP:127.0.0.1") },
            dir);
    if (!ok)
        return {};
    // The order must match the fields of TestCertificates, since this is aggregate initialisation.
    return { dir + QStringLiteral("/ca.pem"), dir + QStringLiteral("/server.pem"), dir + QStringLiteral("/server.key"),
        dir + QStringLiteral("/rogue.pem"), dir + QStringLiteral("/rogue.key") };
}

QByteArray test_cvd(qint64 version, const QByteArray &body, bool right_md5)
{
    // The wrong checksum is still 32 hex digits, so the header keeps its layout and differs from
    // the body in value alone.
    const QByteArray md5
        = right_md5 ? QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex() : QByteArray(32, '0');
    QByteArray head = "ClamAV-VDB:10 May 2024 12-00 +0000:" + QByteArray::number(version) + ":1:90:" + md5 + ":"
        + QByteArray(86, 'A') + ":tolvane-test:1715342400";
    // Pads the header with spaces to exactly 512 bytes, where the body begins. A five-digit
    // version gives 189 bytes of fields and 323 spaces.
    head.append(QByteArray(512 - head.size(), ' '));
    return head + body;
}

QString write_accepting_sigtool(const QString &dir)
{
    // The script strips "--info=" from its first argument and compares the file's first 11 bytes,
    // the length of "ClamAV-VDB:". Any other start ends with exit code 1 and an error on standard
    // error.
    return write_script(dir + QStringLiteral("/sigtool"),
        "f=\"${1#--info=}\"\n"
        "head -c 11 \"$f\" | grep -q '^ClamAV-VDB:' || { echo 'ERROR: not a database' >&2; exit 1; }\n"
        "echo 'Verification OK.'\n");
}

TestHttpsServer::~TestHttpsServer()
{
    stop();
}

bool TestHttpsServer::start(const QString &cert, const QString &key, const QString &log_path)
{
    QStringList args = { QStringLiteral("--cert"), cert, QStringLiteral("--key"), key };
    if (!log_path.isEmpty())
        args << QStringLiteral("--log") << log_path;
    return _start_script(QStringLiteral(TOLVANE_TEST_DIR "/support/https_test_server.py"), args);
}

bool TestConnectProxy::start(const QString &log_path)
{
    // The proxy script announces its port the same way, so the server's launcher is reused, and
    // the child is stopped when _server is destroyed.
    return _server._start_script(
        QStringLiteral(TOLVANE_TEST_DIR "/support/connect_proxy.py"), { QStringLiteral("--log"), log_path });
}

bool TestHttpsServer::_start_script(const QString &script, const QStringList &script_args)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return false;
    const QStringList args = QStringList { script } + script_args;
    // Standard error goes straight to the test's own, so the output read below holds just what the
    // script prints on standard output.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that dies (a sanitizer report, a crash) must not leave the server behind
    // holding its output open: ctest would wait for it until the time-out.
    _process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    _process.start(python, args);
    if (!_process.waitForStarted(10000))
        return false;
    // Output may arrive in pieces, so this waits for a whole line. The 15 seconds apply to each
    // wait, not to the loop as a whole.
    while (!_process.canReadLine()) {
        if (!_process.waitForReadyRead(15000))
            return false;
    }
    const QByteArray line = _process.readLine().trimmed();
    if (!line.startsWith("PORT "))
        return false;
    // "PORT 43210" gives 43210. Text that is not a number converts to 0 and counts as a failed
    // start.
    _port = line.mid(5).toInt();
    return _port > 0;
}

void TestHttpsServer::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    // Killed outright, as there is no state to save; the wait then reaps the child before the
    // QProcess is destroyed or started again.
    _process.kill();
    _process.waitForFinished(5000);
}

QString TestHttpsServer::url(const QString &mode) const
{
    return QStringLiteral("https://127.0.0.1:%1/%2").arg(_port).arg(mode);
}

}  // namespace tolvane::test
