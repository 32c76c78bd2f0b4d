/*
 * Answers desktop notification calls over D-Bus from a separate thread and keeps what was sent for
 * the test to read. start() creates a ServerThread, whose run() builds the endpoint and the
 * connection, registers object and name, and then serves calls until stop() quits its event loop.
 * The endpoint's slots write to a State shared with the test's thread, so both sides take its
 * mutex. A promise carries the outcome of the registration from run() back to start().
 */
#include "support/notification_server.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QTimer>
#include <QUuid>
#include <future>

namespace tolvane::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

// The public slots become D-Bus methods through ExportAllSlots, under the interface named in the
// class info, so their names and parameter types must match what clients call.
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
            // The count after appending serves as the id: the first notification gets 1, the
            // second 2. It is thus not 0, which the protocol rules out as an id. A replaces_id is
            // recorded but does not affect the result.
            id = static_cast<uint>(_state->received.size());
        }
        // Called with the lock released, so the callback may itself use received() without a
        // deadlock.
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

    // Qt sends the return value first and then the reference parameters, in order, as the output
    // arguments of the reply.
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

namespace {
// Owns the bus connection and the endpoint on its own thread from start to end, so
// nothing of them is ever touched from the test's thread.
class ServerThread : public QThread {
public:
    ServerThread(std::shared_ptr<StandInNotificationServer::State> state,
        std::function<void(const ReceivedNotification &)> *on_notify)
        : _state(std::move(state))
        , _on_notify(on_notify)
    {
    }

    // Blocks until the thread owns the name or has given up.
    bool begin(QString *error)
    {
        std::future<QString> registered = _registered.get_future();
        start();
        const QString why = registered.get();
        if (error)
            *error = why;
        return why.isEmpty();
    }

protected:
    void run() override
    {
        const QString name = QStringLiteral("stand-in-notifications-") + QUuid::createUuid().toString(QUuid::Id128);
        QString why;
        {
            // This block destroys the endpoint and the connection object before
            // disconnectFromBus() closes the named connection.
            NotificationEndpoint endpoint(_state, _on_notify);
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            if (!bus.isConnected())
                why = QStringLiteral("no session bus: ") + bus.lastError().message();
            else if (!bus.registerObject(kPath, &endpoint, QDBusConnection::ExportAllSlots))
                why = QStringLiteral("cannot register the object");
            else if (!bus.registerService(kService))
                why = QStringLiteral("the name is taken: ") + bus.lastError().message();
            if (why.isEmpty()) {
                // Told once the loop runs, so a quit() right after start() is not lost.
                QTimer::singleShot(0, [this] { _registered.set_value(QString()); });
                exec();
            } else {
                _registered.set_value(why);
            }
            bus.unregisterService(kService);
            bus.unregisterObject(kPath);
        }
        QDBusConnection::disconnectFromBus(name);
    }

private:
    std::shared_ptr<StandInNotificationServer::State> _state;
    std::function<void(const ReceivedNotification &)> *_on_notify;
    std::promise<QString> _registered;
};
}  // namespace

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
    // A second start() must first give up the name held by the running thread. Earlier records
    // stay, because _state belongs to the server.
    stop();
    // The thread gets the address of on_notify, not a copy, so the server must outlive it; the
    // destructor sees to that through stop().
    auto thread = std::make_unique<ServerThread>(_state, &on_notify);
    if (!thread->begin(error)) {
        // run() is about to return here. The wait matters because destroying a QThread that still
        // runs aborts the program.
        thread->wait();
        return false;
    }
    _thread = std::move(thread);
    return true;
}

void StandInNotificationServer::stop()
{
    if (!_thread)
        return;
    _thread->quit();
    _thread->wait();
    _thread.reset();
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
