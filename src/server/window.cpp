#include "server/window.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "core/tunnel.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/ui.h"
#include "update/update.h"
#include "util/files.h"
#include "util/json.h"
#include "util/task.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kContactWindow = std::chrono::seconds(40);
constexpr auto kWatchdogTurn = std::chrono::seconds(2);
constexpr auto kExitAfterClosed = std::chrono::seconds(3);

// The window lock: the browser process started for the app window and whether it still runs.
std::mutex gWindowLock;
std::shared_ptr<ChildProcess> gWindow;
bool gWindowOpen = false;

// With a fresh single-use code, never the token: other programs can read a browser's command line.
std::string pageAddress() { return fmt::format("http://127.0.0.1:{}/?c={}", uiPort(), newPageCode()); }

// Waits for the window process to end, then marks the window closed if it is still the one.
void waitForWindow(const std::shared_ptr<ChildProcess>& window) {
  window->wait();
  {
    std::lock_guard lock(gWindowLock);
    if (gWindow == window) gWindowOpen = false;
  }
  logf("ui: окно закрыто");
}

// ui.json is removed only while it is this process's own: a launcher that has already
// replaced it (the restarted version after an update) keeps its file.
void removeUIFile() {
  const auto path = runDir() / "ui.json";
  if (auto text = readFile(path)) {
    auto json = parseJson(*text);
    if (json && json->is_object() && json->contains("pid") && (*json)["pid"].is_number_integer() &&
        (*json)["pid"].get<int64_t>() != currentPid())
      return;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void openWindow_() {
  std::lock_guard lock(gWindowLock);
  if (gWindow && gWindowOpen) return;
  const auto browser = findBrowser();
  if (browser.empty()) {
    logf("ui: Edge/Chrome не найден — открываем браузер по умолчанию");
    openURL(pageAddress());
    gWindow.reset();
    return;
  }
  const std::vector<std::string> args{
      "--app=" + pageAddress(),
      "--user-data-dir=" + pathToUtf8(dataDir() / "webview"),
      "--window-size=1280,800",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate,msEdgeSidebarV2,msUndersideButton,msImplicitSignin,msEdgeShopping",
      "--edge-skip-compat-layer-relaunch",
      "--lang=ru",
  };
  ProcessOptions options;
  options.captureOutput = false;
  options.hidden = false;
  auto started = startProcess(browser, args, options);
  if (!started) {
    logf("ui: запуск {}: {}", pathToUtf8(browser), started.error().text);
    openURL(pageAddress());
    // The page now lives in the default browser: its polling, not an earlier window, tells
    // whether it is in use.
    gWindow.reset();
    return;
  }
  gWindow = std::make_shared<ChildProcess>(std::move(*started));
  gWindowOpen = true;
  spawnTask("ui: окно", [window = gWindow] { waitForWindow(window); });
}

bool browserOpen() {
  std::lock_guard lock(gWindowLock);
  if (gWindow) return gWindowOpen;
  return Clock::now() - lastContact() < kContactWindow;
}

void killBrowser() {
  std::lock_guard lock(gWindowLock);
  if (gWindow) gWindow->kill();
}

void watchdog() {
  std::optional<Clock::time_point> closedMark;
  while (true) {
    std::this_thread::sleep_for(kWatchdogTurn);
    if (browserOpen()) {
      closedMark.reset();
      continue;
    }
    if (holdsRoute(getTunnel().State)) continue;
    if (updateUnderWay(getUpdate().State)) continue;
    if (!closedMark) closedMark = Clock::now();
    if (Clock::now() - *closedMark > kExitAfterClosed) {
      logf("ui: окно закрыто, игра не запущена — выход");
      shutdown();
    }
  }
}

void shutdown() {
  killBrowser();
  removeUIFile();
  logf("выход");
  endProcess(0);
}

}  // namespace vesk
