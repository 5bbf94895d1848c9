#include "server/instance.h"

#include <httplib.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/json.h"
#include "util/strings.h"

namespace vesk {
namespace {

// What a running launcher recorded in ui.json.
struct UIFile {
  int64_t PID = 0;
  int64_t Port = 0;
  std::string Token;
};

std::array<JsonField, 3> uiFields(UIFile& ui) {
  return {{
      {"pid", into(ui.PID)},
      {"port", into(ui.Port)},
      {"token", into(ui.Token)},
  }};
}

std::optional<UIFile> readUIFile() {
  auto text = readFile(runDir() / "ui.json");
  if (!text) return std::nullopt;
  auto doc = parseJson(*text);
  if (!doc) return std::nullopt;
  UIFile ui;
  if (!readObject(*doc, uiFields(ui))) return std::nullopt;
  return ui;
}

// "POST" with the recorded token and no body; the reply and every error are ignored.
void postToLauncher(const UIFile& ui, const std::string& path) {
  if (ui.Port <= 0 || ui.Port > 65535) return;
  httplib::Client client("127.0.0.1", static_cast<int>(ui.Port));
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(std::chrono::seconds(3));
  client.set_write_timeout(std::chrono::seconds(3));
  (void)client.Post(path, httplib::Headers{{"X-Token", ui.Token}});
}

// A pid from a stale ui.json may by now belong to any program; only a launcher is ended.
bool isLauncher(int64_t pid) {
  const std::string name = processName(pid);
  if (name.empty()) return false;
  const std::array<std::string, 3> ours{pathToUtf8(exePath().filename()), "VESK Launcher.exe", "vesk-launcher"};
  for (const auto& n : ours)
    if (!n.empty() && equalFoldAscii(name, n)) return true;
  return false;
}

}  // namespace

bool acquireSingleInstance() { return acquireInstanceLock(runDir()); }

void writeUIFile(int64_t port, const std::string& token) {
  const Json ui = writeRecord(UIFile{.PID = currentPid(), .Port = port, .Token = token}, uiFields);
  (void)writeFileAtomic(runDir() / "ui.json", dumpJson(ui),
                        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void signalExistingInstance() {
  if (auto ui = readUIFile()) postToLauncher(*ui, "/api/show");
}

void quitExistingInstance() {
  const auto ui = readUIFile();
  if (!ui || ui->Port == 0) return;
  postToLauncher(*ui, "/api/quit");
  // A ui.json that names this very process (a stale file whose id came back to us) names no
  // other launcher: there is nothing to wait for or to end.
  const int64_t pid = ui->PID == currentPid() ? 0 : ui->PID;
  for (int poll = 0; poll < 24; ++poll) {
    if (pid > 0 && !processAlive(pid)) return;
    if (poll == 10 && pid > 0 && isLauncher(pid)) killProcess(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace vesk
