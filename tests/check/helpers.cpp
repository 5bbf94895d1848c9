#include "helpers.h"

#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "app/log.h"
#include "util/files.h"

namespace vesk::testing {

void useTempDataDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-check-XXXXXX").string();
    const char* dir = mkdtemp(tmpl.data());
    setenv("LOCALAPPDATA", dir, 1);
    initPaths();
    openLog("launcher.log");
    static std::filesystem::path folder = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
  });
}

std::filesystem::path logPath() { return dataDir() / "logs" / "launcher.log"; }

std::string readLog() {
  auto text = readFile(logPath());
  return text ? *text : std::string();
}

RemoteConfig loopbackConfig(int port) {
  RemoteConfig c = *parseConfig(nullptr);
  c.Server.Address = "127.0.0.1";
  c.Server.Port = port;
  c.Check.Targets.clear();
  c.Check.TimeoutMs = 2000;
  c.Check.PingSamples = 3;
  c.Warp.Enabled = false;
  c.Nodes.clear();
  return c;
}

ResultPtr makeResult(const std::string& id, RouteKind kind, bool ok, double pingMs, const std::string& name) {
  auto r = std::make_shared<CheckResult>();
  r->Cand.ID = id;
  r->Cand.Name = name.empty() ? id : name;
  r->Cand.Kind = kind;
  r->OK = ok;
  r->PingMs = pingMs;
  r->Targets.emplace();
  if (!ok) r->Error = "Игровой сервер недоступен";
  return r;
}

void resetCheckState() {
  withCheckState([](CheckState& s) { s = CheckState{}; });
}

}  // namespace vesk::testing
