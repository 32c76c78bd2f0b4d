#pragma once

#include <QIcon>
#include <QString>

namespace tolvane {

// The program's logo in the base directory's resources: tolvane_logo.png, or icon.ico
// where only that is there; empty when neither is.
QString logo_file();

// The logo as the window, the application and the tray show it: read once, on first
// use (after the window is up, so decoding it holds nothing back), and shared by all.
// Null without a logo file. Interface thread only.
const QIcon &logo_icon();

}  // namespace tolvane
