#pragma once

#include "utils/atomic_file.h"
#include "utils/platform.h"

#include <QByteArray>
#include <QString>

class QSettings;

namespace tolvane {

// Name of the entry, both as the XDG file's base name and as the Run value.
inline constexpr const char *AUTOSTART_NAME = "tolvane-antivirus";
inline constexpr const char *AUTOSTART_RUN_VALUE = "Tolvane Antivirus";

// <XDG_CONFIG_HOME or ~/.config>/autostart/tolvane-antivirus.desktop
QString autostart_entry_path(const Platform &platform);
// The Desktop Entry that starts the given executable with the session.
QByteArray autostart_desktop_entry(const QString &executable);
// The command stored under the per-user Run key (the path in quotes).
QString autostart_run_command(const QString &executable);

// Registers (enabled) or unregisters the program to start with the user's session:
// an XDG autostart entry, or on Windows a value under the per-user Run key.
// run_key replaces the registry key (tests); null means the real one.
WriteStatus set_autostart(
    bool enabled, const Platform &platform, const QString &executable, QSettings *run_key = nullptr);

// Whether the session would start `executable` now: the entry (or Run value) exists
// and names it.
bool autostart_in_place(const Platform &platform, const QString &executable, QSettings *run_key = nullptr);

}  // namespace tolvane
