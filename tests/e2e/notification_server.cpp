// Stand-in for the desktop's notification service, for the end-to-end tests: owns
// org.freedesktop.Notifications on the session bus of its environment and appends one
// JSON line per notification to the file it is given. Prints "ready" once it owns the name.
//
//   notification_server <file>
#include "support/notification_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: notification_server <file>\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    tolvane::test::StandInNotificationServer server;
    server.on_notify = [path](const tolvane::test::ReceivedNotification &n) {
        QJsonObject line { { QStringLiteral("app_name"), n.app_name }, { QStringLiteral("app_icon"), n.app_icon },
            { QStringLiteral("summary"), n.summary }, { QStringLiteral("body"), n.body },
            { QStringLiteral("expire_timeout"), n.expire_timeout },
            { QStringLiteral("hints"), QJsonObject::fromVariantMap(n.hints) } };
        QFile file(path);
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    };
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "notification_server: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
