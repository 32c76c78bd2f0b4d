#pragma once

#include <QString>

namespace tolvane {

// Raises notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). The service is looked for on
// every call: a notification daemon can start and stop while the program runs.
// For the interface thread only.
class DesktopNotifier {
public:
    struct Identity {
        QString app_name;
        // A theme icon name or a file:// URL.
        QString app_icon;
        // The desktop file's id without ".desktop", so the desktop can group and style.
        QString desktop_entry;
    };

    explicit DesktopNotifier(Identity identity);

    // Whether a notification service answers on the session bus (running or activatable).
    bool is_available() const;
    // Hands the notification to the service. False when there is none, so the caller
    // can show it another way. Both texts are plain text.
    bool notify(const QString &title, const QString &message, int timeout_ms = 5000);

private:
    bool _service_present(QString *owner) const;

    Identity _identity;
    // Capabilities are asked once per service instance (its unique bus name).
    QString _capabilities_owner;
    bool _body_markup = false;
};

}  // namespace tolvane
