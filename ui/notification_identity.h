#pragma once

#include "utils/desktop_notifier.h"

namespace tolvane {

// How the program names itself to the desktop's notification service: its name, the
// installed theme icon when the icon theme has it (else the logo beside the program),
// and its desktop file's id.
DesktopNotifier::Identity desktop_notification_identity();

}  // namespace tolvane
