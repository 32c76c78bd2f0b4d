#pragma once

#include <QIcon>
#include <QString>

namespace tolvane {

// The tray's icon: the icon theme's `theme_name` when the theme has it; otherwise
// `picture`, still carrying `theme_name`, so a StatusNotifierItem host gets an icon
// name (and the picture as pixmaps for a host that finds no such theme icon). Null
// when neither exists.
QIcon named_tray_icon(const QString &theme_name, const QIcon &picture);

// Whether the desktop has a tray to come back from: a StatusNotifierItem host on the
// session bus (KDE, Xfce, GNOME with AppIndicator; Qt 6.4 alone misses one that was
// there before the program), or what Qt finds (an XEmbed tray). Never starts a bus.
bool system_tray_present();

}  // namespace tolvane
