#pragma once
// The app window and the launcher's lifetime.
#include <string>

namespace vesk {

void openWindow_();
// True while the user interface counts as in use.
bool browserOpen();
void killBrowser();
// Runs for the rest of the process; does not return.
[[noreturn]] void watchdog();
// Ends the process with status 0.
[[noreturn]] void shutdown();

}  // namespace vesk
