#pragma once

namespace tolvane {

// Enter (and the keypad's Enter) presses the focused push button everywhere, as Space
// does; Qt does it only in dialogs. Installed once per process.
void install_enter_activation();

}  // namespace tolvane
