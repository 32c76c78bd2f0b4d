/*
 * Chooses the name, icon and id for desktop notifications from the application's desktop file
 * name, the icon theme and the logo file.
 */
#include "ui/notification_identity.h"

#include "ui/logo.h"

#include <QGuiApplication>
#include <QIcon>
#include <QUrl>

namespace tolvane {

DesktopNotifier::Identity desktop_notification_identity()
{
    const QString id = QGuiApplication::desktopFileName();
    const QString logo = logo_file();
    const bool themed = !id.isEmpty() && QIcon::hasThemeIcon(id);
    // The logo goes out as a file URL, not a bare path. Without a logo the id is used even when no
    // theme icon matches it.
    const QString icon = themed || logo.isEmpty() ? id : QUrl::fromLocalFile(logo).toString();
    return { QStringLiteral("Tolvane Antivirus"), icon, id };
}

}  // namespace tolvane
