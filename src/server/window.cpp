#include "server/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "core/session.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/ui.h"
#include "update/update.h"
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
// The folder of its own that the window's page went to when the data folder could not take it.
std::filesystem::path gPageFolder;

// A file's address for the browser: every byte but the plain ones percent-encoded ("VESK Launcher"
// has a space), Windows' drive path behind a third slash.
std::string fileUrl(const std::filesystem::path& file) {
  std::string path = pathToUtf8(file);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string url = path.starts_with('/') ? "file://" : "file:///";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~:").find(static_cast<char>(c)) != std::string_view::npos)
      url += static_cast<char>(c);
    else
      url += fmt::format("%{:02X}", c);
  }
  return url;
}

// What the browser is given to open (called under gWindowLock): a page that only the player can read, which forwards it to
// the control server's address with a fresh single-use code. The code itself is on no command
// line, where other programs, and other accounts, could read it. The page lies in the data folder;
// when that cannot be written (a read-only folder), in a new folder of its own under the temporary
// folder, made under a name nobody could guess and closed to others before anything goes in.
std::string pageAddress() {
  const std::string target = fmt::format("http://127.0.0.1:{}/?c={}", uiPort(), newPageCode());
  const std::string page = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                           "<script>location.replace(\"" + target + "\")</script>"
                           "<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\">\n";
  namespace fs = std::filesystem;
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  fs::path file = runDir() / "open.html";
  auto written = writeFileAtomic(file, page, ownerOnly);
  if (!written) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec) / ("vesk-page-" + randToken());
    file = folder / "open.html";
    if (!ec && fs::create_directory(folder, ec)) {
      if (!gPageFolder.empty()) fs::remove_all(gPageFolder, ec);
      gPageFolder = folder;
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (!ec) written = writeFileAtomic(file, page, ownerOnly);
    }
  }
  if (!written) logf("ui: страница для окна не записана: {}", written.error().text);
  return fileUrl(file);
}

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
  std::error_code ec;
  if (!gPageFolder.empty()) std::filesystem::remove_all(gPageFolder, ec);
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
