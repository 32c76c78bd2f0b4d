#include "utils/single_instance.h"

#include "utils/atomic_file.h"
#include "utils/private_dir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {
#ifndef Q_OS_WIN
bool fits_socket_address(const QString &path)
{
    return static_cast<size_t>(QFile::encodeName(path).size()) < sizeof(sockaddr_un::sun_path);
}

bool peer_is_same_user(qintptr fd)
{
    if (fd < 0)
        return false;
#if defined(SO_PEERCRED)
    struct ucred cred { };
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(static_cast<int>(fd), &uid, &gid) != 0)
        return false;
    return uid == ::geteuid();
#endif
}
#endif

const QString kSocketFile = QStringLiteral("instance.sock");
}  // namespace

#ifdef Q_OS_WIN
InstanceLock::InstanceLock(const QString &path)
    : _file(path)
{
    _file.setStaleLockTime(0);  // a lock is stale only when its process is gone
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::try_lock()
{
    return _file.isLocked() || _file.tryLock(0);
}
#else
InstanceLock::InstanceLock(const QString &path)
    : _path(path)
{
}

InstanceLock::~InstanceLock()
{
    // Closing lets go of the lock. The file stays: removing it would let a later
    // start lock a new file while another still holds the old one.
    if (_fd >= 0)
        ::close(_fd);
}

bool InstanceLock::try_lock()
{
    if (_fd < 0)
        _fd = ::open(QFile::encodeName(_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only "held by another" keeps us out. A lock file that cannot be made (a read-only
    // data folder) or a file system without locks (some network homes) must not make
    // every start refuse as if another instance hung: then the start goes on unlocked.
    if (_fd < 0)
        return true;
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    return errno != EWOULDBLOCK && errno != EINTR;
}
#endif

SingleInstance::SingleInstance(const QString &data_dir, QObject *parent)
    : QObject(parent)
    , _data_dir(data_dir)
    , _address_file(QDir(data_dir).filePath(QStringLiteral("instance.address")))
    // Not "instance.lock": earlier versions keep their own lock file there, and an
    // empty file under that name would keep them from starting.
    , _lock(QDir(data_dir).filePath(QStringLiteral("running.lock")))
{
}

SingleInstance::~SingleInstance()
{
    if (_server) {
        _server->close();
        _server.reset();
        QFile address(_address_file);
        if (address.open(QIODevice::ReadOnly) && QFile::decodeName(address.readAll()) == _socket_path) {
            address.close();
            address.remove();
        }
    }
    if (!_made_dir.isEmpty())
        QDir().rmdir(_made_dir);
}

QString SingleInstance::instance_key(const QString &data_dir)
{
    const QFileInfo info(data_dir);
    const QString path = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

bool SingleInstance::is_private_socket_path(const QString &path)
{
#ifdef Q_OS_WIN
    return !path.isEmpty();  // a pipe name; the pipe's own access list keeps it to the user
#else
    return fits_socket_address(path) && is_private_dir(QFileInfo(path).path());
#endif
}

QString SingleInstance::_choose_socket_path()
{
    const QString name = QStringLiteral("tolvane-antivirus-") + instance_key(_data_dir);
#ifdef Q_OS_WIN
    return name;
#else
    // Not the abstract namespace: every local user can reach a name there.
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty()) {
        const QString path = QDir(runtime).filePath(name + QStringLiteral(".sock"));
        if (is_private_socket_path(path))
            return path;
    }
    // A directory of our own left behind by an instance that did not end cleanly.
    QFile address(_address_file);
    if (address.open(QIODevice::ReadOnly)) {
        const QString previous = QFile::decodeName(address.readAll());
        if (QFileInfo(previous).fileName() == kSocketFile
            && QFileInfo(QFileInfo(previous).path()).fileName().startsWith(QStringLiteral("tolvane-"))
            && is_private_socket_path(previous)) {
            _made_dir = QFileInfo(previous).path();
            return previous;
        }
    }
    for (const QString &base : { QDir::tempPath(), QStringLiteral("/tmp") }) {
        QByteArray pattern = QFile::encodeName(QDir(base).filePath(QStringLiteral("tolvane-XXXXXX")));
        if (!fits_socket_address(QFile::decodeName(pattern) + QLatin1Char('/') + kSocketFile))
            continue;
        if (!::mkdtemp(pattern.data()))
            continue;
        const QString dir = QFile::decodeName(pattern);
        const QString path = QDir(dir).filePath(kSocketFile);
        if (!is_private_socket_path(path)) {
            QDir().rmdir(dir);
            continue;
        }
        _made_dir = dir;
        return path;
    }
    return {};
#endif
}

bool SingleInstance::acquire(const QStringList &paths, QString *error)
{
    QElapsedTimer timer;
    timer.start();
    // The running instance may still be starting its server: keep trying for a while.
    while (timer.elapsed() < 5000) {
        if (_lock.try_lock()) {
            _socket_path = _choose_socket_path();
            auto fail = [&](const QString &why) {
                if (error)
                    *error = why;
                _server.reset();
                return true;  // still the one instance, only without hand-over
            };
            if (_socket_path.isEmpty())
                return fail(QStringLiteral("No private directory for the instance socket."));
            QLocalServer::removeServer(_socket_path);
            _server = std::make_unique<QLocalServer>();
            _server->setSocketOptions(QLocalServer::UserAccessOption);
            if (!_server->listen(_socket_path))
                return fail(_server->errorString());
            connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::_on_new_connection);
            if (const WriteStatus st = replace_file_contents(_address_file, QFile::encodeName(_socket_path)); !st)
                return fail(st.error);
            return true;
        }
        if (_send_to_running(paths)) {
            _handed_over = true;
            return false;
        }
        QThread::msleep(100);
    }
    if (error)
        *error = QStringLiteral("Another instance holds the lock but does not answer.");
    return false;
}

bool SingleInstance::_send_to_running(const QStringList &paths)
{
    QFile address(_address_file);
    if (!address.open(QIODevice::ReadOnly))
        return false;
    const QString path = QFile::decodeName(address.read(4096));
    // A socket in a place another user controls would hand our paths to that user.
    if (!is_private_socket_path(path))
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000))
        return false;
#ifndef Q_OS_WIN
    if (!peer_is_same_user(socket.socketDescriptor()))
        return false;
#endif
    const QByteArray message = QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact) + '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(2000))
        return false;
    // The running instance answers once it has taken the request.
    if (!socket.waitForReadyRead(3000))
        return false;
    return socket.readAll().startsWith("ok");
}

void SingleInstance::_on_new_connection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
#ifndef Q_OS_WIN
        if (!peer_is_same_user(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
#endif
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine(1 << 20);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            QStringList paths;
            for (const auto &v : doc.array())
                if (v.isString())
                    paths << v.toString();
            socket->write("ok\n");
            socket->flush();
            emit activation_requested(paths);
        });
    }
}

}  // namespace tolvane
