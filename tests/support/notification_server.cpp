#include "support/notification_server.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QMetaObject>
#include <QUuid>

namespace tolvane::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

class NotificationEndpoint : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    NotificationEndpoint(std::shared_ptr<StandInNotificationServer::State> state,
        std::function<void(const ReceivedNotification &)> *on_notify)
        : _state(std::move(state))
        , _on_notify(on_notify)
    {
    }

public slots:
    uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon, const QString &summary,
        const QString &body, const QStringList &actions, const QVariantMap &hints, int expire_timeout)
    {
        const ReceivedNotification n { app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout };
        uint id = 0;
        {
            std::lock_guard lock(_state->lock);
            _state->received.append(n);
            id = static_cast<uint>(_state->received.size());
        }
        if (*_on_notify)
            (*_on_notify)(n);
        return id;
    }

    QStringList GetCapabilities()
    {
        std::lock_guard lock(_state->lock);
        ++_state->capability_requests;
        return _state->capabilities;
    }

    QString GetServerInformation(QString &vendor, QString &version, QString &spec_version)
    {
        vendor = QStringLiteral("Tolvane tests");
        version = QStringLiteral("1");
        spec_version = QStringLiteral("1.2");
        return QStringLiteral("stand-in");
    }

    void CloseNotification(uint) { }

private:
    std::shared_ptr<StandInNotificationServer::State> _state;
    std::function<void(const ReceivedNotification &)> *_on_notify;
};

StandInNotificationServer::StandInNotificationServer(QStringList capabilities)
    : _state(std::make_shared<State>())
{
    _state->capabilities = std::move(capabilities);
}

StandInNotificationServer::~StandInNotificationServer()
{
    stop();
}

bool StandInNotificationServer::start(QString *error)
{
    stop();
    _connection_name = QStringLiteral("stand-in-notifications-") + QUuid::createUuid().toString(QUuid::Id128);
    _thread.start();
    bool ok = false;
    QString why;
    auto *endpoint = new NotificationEndpoint(_state, &on_notify);
    endpoint->moveToThread(&_thread);
    _endpoint = endpoint;
    const QString name = _connection_name;
    QMetaObject::invokeMethod(
        endpoint,
        [&, endpoint, name] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            if (!bus.isConnected()) {
                why = QStringLiteral("no session bus: ") + bus.lastError().message();
                return;
            }
            if (!bus.registerObject(kPath, endpoint, QDBusConnection::ExportAllSlots)) {
                why = QStringLiteral("cannot register the object");
                return;
            }
            if (!bus.registerService(kService)) {
                why = QStringLiteral("the name is taken: ") + bus.lastError().message();
                return;
            }
            ok = true;
        },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        if (error)
            *error = why;
        stop();
    }
    return ok;
}

void StandInNotificationServer::stop()
{
    if (!_endpoint)
        return;
    QObject *endpoint = _endpoint;
    const QString name = _connection_name;
    QMetaObject::invokeMethod(
        endpoint,
        [endpoint, name] {
            {
                QDBusConnection bus(name);
                bus.unregisterService(kService);
                bus.unregisterObject(kPath);
            }
            QDBusConnection::disconnectFromBus(name);
            delete endpoint;
        },
        Qt::BlockingQueuedConnection);
    _endpoint = nullptr;
    _thread.quit();
    _thread.wait();
}

QList<ReceivedNotification> StandInNotificationServer::received() const
{
    std::lock_guard lock(_state->lock);
    return _state->received;
}

int StandInNotificationServer::capability_requests() const
{
    std::lock_guard lock(_state->lock);
    return _state->capability_requests;
}

}  // namespace tolvane::test

#include "notification_server.moc"
