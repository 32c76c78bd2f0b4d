#include "ui/logo.h"

#include "utils/platform.h"

#include <QFileInfo>

namespace tolvane {

QString logo_file()
{
    const QString resources = application_base_dir() + QStringLiteral("/resources/");
    for (const QString &name : { QStringLiteral("tolvane_logo.png"), QStringLiteral("icon.ico") }) {
        if (QFileInfo::exists(resources + name))
            return resources + name;
    }
    return {};
}

const QIcon &logo_icon()
{
    // Never destroyed: its pictures may not outlive the application object, which
    // ends before static objects do.
    static const QIcon *const icon = [] {
        const QString file = logo_file();
        return new QIcon(file.isEmpty() ? QIcon() : QIcon(file));
    }();
    return *icon;
}

}  // namespace tolvane
