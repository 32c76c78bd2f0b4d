#pragma once

namespace tolvane {

// Without DBUS_SESSION_BUS_ADDRESS, libdbus starts a bus of its own (dbus-launch) at
// the first use of the session bus, Qt's included, and that bus outlives the program.
// Call before the application object: it then finds the bus the session runs at
// $XDG_RUNTIME_DIR/bus, as libdbus would, or none (no notifications over D-Bus, tray
// balloons instead). Answers whether it set the address.
bool keep_session_bus_from_autolaunching();

// The address set then: one that connects nowhere.
inline constexpr const char *kNoSessionBusAddress = "disabled:";

}  // namespace tolvane
