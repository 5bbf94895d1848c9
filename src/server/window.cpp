#include "server/window.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/log.h"

namespace vesk {

void openWindow_() {}
bool browserOpen() { return true; }
void killBrowser() {}

void watchdog() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(2));
}

void shutdown() {
  std::error_code ec;
  std::filesystem::remove(runDir() / "ui.json", ec);
  logf("выход");
  std::exit(0);
}

}  // namespace vesk
