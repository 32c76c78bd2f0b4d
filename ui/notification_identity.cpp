#include "ui/notification_identity.h"

#include "utils/platform.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QUrl>

namespace tolvane {

DesktopNotifier::Identity desktop_notification_identity()
{
    const QString id = QGuiApplication::desktopFileName();
    const QString logo = application_base_dir() + QStringLiteral("/resources/tolvane_logo.png");
    const bool themed = !id.isEmpty() && QIcon::hasThemeIcon(id);
    const QString icon = themed || !QFileInfo::exists(logo) ? id : QUrl::fromLocalFile(logo).toString();
    return { QStringLiteral("Tolvane Antivirus"), icon, id };
}

}  // namespace tolvane
