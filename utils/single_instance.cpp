#include "utils/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

namespace tolvane {

SingleInstance::SingleInstance(const QString &data_dir, QObject *parent)
    : QObject(parent)
    , _socket_path(QDir(data_dir).filePath(QStringLiteral("instance.sock")))
    , _lock(QDir(data_dir).filePath(QStringLiteral("instance.lock")))
{
    _lock.setStaleLockTime(0);  // a lock is stale only when its process is gone
}

SingleInstance::~SingleInstance()
{
    if (_server)
        _server->close();
}

bool SingleInstance::acquire(const QStringList &paths, QString *error)
{
    QElapsedTimer timer;
    timer.start();
    // The running instance may still be starting its server: keep trying for a while.
    while (timer.elapsed() < 5000) {
        if (_lock.tryLock(0)) {
            QLocalServer::removeServer(_socket_path);
            _server = std::make_unique<QLocalServer>();
            _server->setSocketOptions(QLocalServer::UserAccessOption);
            if (!_server->listen(_socket_path)) {
                if (error)
                    *error = _server->errorString();
                _server.reset();
                return true;  // still the one instance, only without hand-over
            }
            connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::_on_new_connection);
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
    QLocalSocket socket;
    socket.connectToServer(_socket_path);
    if (!socket.waitForConnected(1000))
        return false;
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
