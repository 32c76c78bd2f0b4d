#pragma once

#include <QIcon>
#include <QString>

namespace tolvane {

// The tray's icon: the icon theme's `theme_name` when the theme has it; otherwise the
// picture in `file`, still carrying `theme_name`, so a StatusNotifierItem host gets an
// icon name (and the picture as pixmaps for a host that finds no such theme icon).
// Null when neither exists.
QIcon named_tray_icon(const QString &theme_name, const QString &file);

}  // namespace tolvane
