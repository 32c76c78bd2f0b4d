/*
 * Sends desktop notifications over the session bus. Each notify call looks the service up first
 * and learns the unique bus name of its current owner. When that name is not the remembered one,
 * the capabilities are asked again, and the answer decides whether the body gets escaped. The
 * remembered name and the markup flag change together without a lock, so calls must stay on one
 * thread.
 */
#include "utils/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace tolvane {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A hung service must not hold the interface for long.
constexpr int kCallTimeoutMs = 2000;
}  // namespace

DesktopNotifier::DesktopNotifier(Identity identity)
    : _identity(std::move(identity))
{
}

// An activatable service that is not running yet counts as present but leaves `owner` untouched;
// notify reads the empty text as a reason to ask for the capabilities.
bool DesktopNotifier::_service_present(QString *owner) const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<QString> current = bus.interface()->serviceOwner(kService);
    if (current.isValid()) {
        if (owner)
            *owner = current.value();
        return true;
    }
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

bool DesktopNotifier::is_available() const
{
    return _service_present(nullptr);
}

bool DesktopNotifier::notify(const QString &title, const QString &message, int timeout_ms)
{
    QString owner;
    if (!_service_present(&owner))
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A restarted daemon gets a new unique name, say ":1.97" after ":1.40", so an answer from the
    // old one is not reused.
    if (owner.isEmpty() || owner != _capabilities_owner) {
        // Also starts an activatable service that is not running yet.
        const QDBusReply<QStringList> caps
            = bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
                QDBus::Block, kCallTimeoutMs);
        if (!caps.isValid())
            return false;
        _body_markup = caps.value().contains(QStringLiteral("body-markup"));
        // Read after the call above, which may have just started the service. If the lookup fails,
        // the empty name makes the next notify ask again.
        const QDBusReply<QString> started = bus.interface()->serviceOwner(kService);
        _capabilities_owner = started.isValid() ? started.value() : QString();
    }

    // The body may carry outside text (threat and file names): never let the service read it as markup.
    const QString body = _body_markup ? message.toHtmlEscaped() : message;
    QVariantMap hints;
    if (!_identity.desktop_entry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), _identity.desktop_entry);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Order and types must match the Notify signature: uint 0 replaces no earlier notification,
    // and the empty list offers no actions.
    call << _identity.app_name << uint(0) << _identity.app_icon << title << body << QStringList() << hints
         << qint32(timeout_ms);
    // The reply (the notification's id) is not needed.
    call.setAutoStartService(true);
    // Only queues the message, so true does not mean that it was shown.
    return bus.send(call);
}

}  // namespace tolvane
