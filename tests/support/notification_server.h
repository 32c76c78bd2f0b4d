#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvane::test {

struct ReceivedNotification {
    QString app_name;
    uint replaces_id = 0;
    QString app_icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout = 0;
};

// A stand-in for the desktop's notification service: owns org.freedesktop.Notifications
// on a connection of its own to the session bus, answers from a thread of its own (a
// caller on the test's thread may block on it), and records every notification.
class StandInNotificationServer {
public:
    explicit StandInNotificationServer(QStringList capabilities = { QStringLiteral("body") });
    ~StandInNotificationServer();
    StandInNotificationServer(const StandInNotificationServer &) = delete;
    StandInNotificationServer &operator=(const StandInNotificationServer &) = delete;

    // Registers on the session bus; false (with the reason) when there is no bus or the name is taken.
    bool start(QString *error = nullptr);
    // Gives the name up again.
    void stop();

    QList<ReceivedNotification> received() const;
    int capability_requests() const;
    // Called on the server's thread for each notification, after it was recorded.
    std::function<void(const ReceivedNotification &)> on_notify;

    struct State {
        mutable std::mutex lock;
        QList<ReceivedNotification> received;
        int capability_requests = 0;
        QStringList capabilities;
    };

private:
    std::shared_ptr<State> _state;
    std::unique_ptr<QThread> _thread;
};

}  // namespace tolvane::test
