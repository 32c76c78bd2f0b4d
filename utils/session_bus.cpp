#include "utils/session_bus.h"

#include <QByteArray>
#include <QtGlobal>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

bool keep_session_bus_from_autolaunching()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    // The user's bus of the login session, which libdbus connects to by itself.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        struct stat st { };
        const QByteArray bus = runtime + "/bus";
        if (::lstat(bus.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
            return false;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress);
    return true;
#else
    // macOS asks launchd and Windows has no autolaunched bus of this kind.
    return false;
#endif
}

}  // namespace tolvane
