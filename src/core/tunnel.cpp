#include "core/tunnel.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "check/gamequery.h"
#include "config/config.h"
#include "platform/platform.h"
#include "server/api.h"
#include "singbox/download.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"
#include "util/files.h"
#include "util/timefmt.h"

namespace vesk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartWait = 30s;
constexpr auto kStartPoll = 250ms;
constexpr int kStopPolls = 30;
constexpr auto kStopPoll = 200ms;

std::mutex gTunnelLock;  // guards gTunnel and gCoreModePid
TunnelStatus gTunnel;
int64_t gCoreModePid = 0;

std::mutex gSessionLock;
std::shared_ptr<StopSignal> gSession;

std::mutex gCtlLock;
fs::path gCtlDir;

std::mutex gTimingLock;
SessionTimings gTimings;

SessionTimings timings() {
  std::lock_guard lock(gTimingLock);
  return gTimings;
}

// A path in the core-mode parameter text: always in double quotes, inner quotes escaped, and
// backslashes before a quote doubled, so that the Windows command-line rules give it back whole.
std::string quotePath(const std::string& path) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

Result<coreFile> parseCoreFile(const std::string& text) {
  const auto doc = parseJson(text);
  if (!doc) return std::unexpected(doc.error());
  coreFile f;
  const JsonField fields[] = {
      {"state", into(f.State)},
      {"pid", into(f.PID)},
      {"error", into(f.Error)},
      {"updated", into(f.Updated)},
  };
  if (auto r = readObject(*doc, fields); !r) return std::unexpected(r.error());
  return f;
}

// The paths go with their flags as "--bin=..." rather than as separate arguments: the
// command-line filter drops separate arguments that begin with "/", which every absolute path
// does outside Windows.
Result<int64_t> startCoreMode(const fs::path& core, const fs::path& tunPath, const fs::path& ctl) {
  const std::string parent = std::to_string(currentPid());
  if (!getEnv("VESK_NOELEVATE").empty()) {
    ProcessOptions options;
    options.captureOutput = false;
    auto child = startProcess(exePath(),
                              {"--core", "--bin=" + pathToUtf8(core), "--config=" + pathToUtf8(tunPath),
                               "--ctl=" + pathToUtf8(ctl), "--parent", parent},
                              options);
    if (!child) return std::unexpected(child.error());
    const int64_t pid = child->pid();
    auto owned = std::make_shared<ChildProcess>(std::move(*child));
    spawnTask("tun", [owned] { owned->wait(); });
    return pid;
  }
  const std::string params = "--core --bin=" + quotePath(pathToUtf8(core)) +
                             " --config=" + quotePath(pathToUtf8(tunPath)) + " --ctl=" + quotePath(pathToUtf8(ctl)) +
                             " --parent " + parent;
  return runElevated(exePath(), params, exePath().parent_path());
}

// The outage bookkeeping of one session, shared by its live pings; guarded by gTunnelLock.
struct Outage {
  int lostInRow = 0;
  bool warned = false;
};

constexpr int kLostForOutage = 3;

double tenths(double v) { return std::round(v * 10) / 10; }

// Adds a live ping to the series and warns once per outage: after three lost pings in a row
// while the game runs, and again when the route answers.
void recordPing(Outage& outage, double at, std::optional<double> ms, size_t cap) {
  enum class Say { nothing, lost, back } say = Say::nothing;
  setTunnel([&](TunnelStatus& t) {
    if (t.State != "running") return;
    t.Pings.push_back({tenths(at), ms ? std::optional(tenths(*ms)) : std::nullopt});
    if (t.Pings.size() > cap) t.Pings.erase(t.Pings.begin(), t.Pings.end() - static_cast<std::ptrdiff_t>(cap));
    if (ms) {
      t.PingMs = *ms;
      outage.lostInRow = 0;
      if (outage.warned) say = Say::back;
      outage.warned = false;
    } else if (++outage.lostInRow >= kLostForOutage && t.Game && !outage.warned) {
      outage.warned = true;
      say = Say::lost;
    }
  });
  if (say == Say::lost) {
    logf("session: маршрут не отвечает ({} пинга подряд потеряны)", kLostForOutage);
    notify("error", "Маршрут не отвечает",
           "Возможно, маршрут заблокирован. Остановите маршрут и запустите проверку заново.");
  } else if (say == Say::back) {
    logf("session: маршрут снова отвечает, {:.0f} мс", *ms);
    notify("success", "Маршрут снова отвечает", fmt::format("Пинг до сервера: {:.0f} мс.", *ms));
  }
}

}  // namespace

Json toJson(const TunnelStatus& t) {
  Json j;
  j["state"] = t.State;
  j["route"] = t.Route;
  j["routeName"] = t.RouteName;
  if (!t.Since.empty()) j["since"] = t.Since;
  if (!t.Error.empty()) j["error"] = t.Error;
  j["pingMs"] = t.PingMs;
  j["game"] = t.Game;
  j["direct"] = t.Direct;
  if (t.State == "running") {
    Json pings = Json::array();
    for (const auto& p : t.Pings) pings.push_back(Json::array({p.At, p.Ms ? Json(*p.Ms) : Json()}));
    j["pings"] = std::move(pings);
  }
  return j;
}

TunnelStatus getTunnel() {
  std::lock_guard lock(gTunnelLock);
  return gTunnel;
}

void setTunnel(const std::function<void(TunnelStatus&)>& change) {
  std::lock_guard lock(gTunnelLock);
  change(gTunnel);
}

void setControlDir() {
  std::lock_guard lock(gCtlLock);
  gCtlDir = runDir() / "core";
}

fs::path controlDir() {
  std::lock_guard lock(gCtlLock);
  return gCtlDir;
}

Result<coreFile> readCoreFile() {
  const fs::path ctl = controlDir();
  if (ctl.empty()) return fail("папка управления не задана");
  auto text = readFile(ctl / "core.json");
  if (!text) return std::unexpected(text.error());
  return parseCoreFile(*text);
}

Result<> startTunnel(const Candidate& candidate) {
  auto core = ensureCore([](const std::string&, double) {});
  if (!core) return std::unexpected(core.error());

  setControlDir();
  const fs::path ctl = controlDir();
  std::error_code ec;
  fs::create_directories(ctl, ec);
  fs::permissions(ctl, fs::perms(0755), fs::perm_options::replace, ec);
  fs::remove(ctl / "stop.flag", ec);
  fs::remove(ctl / "core.json", ec);

  const auto config = cfg();
  const auto nets = resolveProxyNets(config->Routing.ResolveHosts, config->Routing.ResolveDNS);
  const auto routeAddress = buildRouteAddress(*config, nets);
  logf("tun: ip-слой подсетей={}, route_address={}", nets.size(), routeAddress.size());
  (void)writeFileAtomic(ctl / "resolve.json", resolveFileJSON(*config, nets));

  auto tun = buildTunConfig(candidate, ctl / "sing-box.log", routeAddress);
  if (!tun) return std::unexpected(tun.error());
  if (auto checked = checkCoreConfig(*core, *tun); !checked) {
    logf("tun: sing-box check: {}", checked.error().text);
    return fail("ошибка конфигурации маршрута: " + checked.error().text);
  }
  const fs::path tunPath = ctl / "tun.json";
  if (auto written = writeFileAtomic(tunPath, *tun, fs::perms(0600)); !written) return written;

  logf("tun: запуск ядра (UAC) маршрут={}", candidate.ID);
  auto pid = startCoreMode(*core, tunPath, ctl);
  if (!pid) return std::unexpected(pid.error());
  {
    std::lock_guard lock(gTunnelLock);
    gCoreModePid = *pid;
  }

  const auto deadline = Clock::now() + kStartWait;
  while (true) {
    if (Clock::now() >= deadline) return fail("ядро не ответило за 30 секунд");
    if (auto f = readCoreFile()) {
      if (f->State == "error") return fail(f->Error);
      if (f->State == "running") {
        logf("tun: ядро запущено");
        return {};
      }
    }
    if (!processAlive(*pid)) break;
    std::this_thread::sleep_for(kStartPoll);
  }
  if (auto f = readCoreFile(); f && f->State == "running") return {};
  return fail("процесс ядра завершился. Подробности: " + pathToUtf8(ctl / "sing-box.log"));
}

void stopTunnel() {
  const fs::path ctl = controlDir();
  if (ctl.empty()) return;
  if (auto f = readCoreFile(); !f || (f->State != "running" && f->State != "starting")) return;
  (void)writeFileAtomic(ctl / "stop.flag", "stop");
  for (int i = 0; i < kStopPolls; ++i) {
    std::this_thread::sleep_for(kStopPoll);
    if (auto f = readCoreFile(); f && (f->State == "stopped" || f->State == "error")) {
      logf("tun: ядро остановлено");
      return;
    }
  }
  int64_t pid = 0;
  {
    std::lock_guard lock(gTunnelLock);
    pid = gCoreModePid;
  }
  // Only while that id still names our own executable: a core mode that died long ago may
  // have handed its id on to an unrelated process.
  if (pid > 0 && processName(pid) == pathToUtf8(exePath().filename())) killProcess(pid);
  logf("tun: ядро не ответило на остановку");
}

void sessionMonitor(std::shared_ptr<StopSignal> stop) {
  const SessionTimings timing = timings();
  const Clock::time_point began = Clock::now();
  const auto outage = std::make_shared<Outage>();
  Clock::time_point lastPing{};    // zero before the first live ping
  Clock::time_point gameGoneAt{};  // zero while the game runs or before it was seen
  bool gameSeen = false;
  while (!stop->waitFor(timing.Turn)) {
    const bool game = gameRunning();
    setTunnel([&](TunnelStatus& t) { t.Game = game; });
    const TunnelStatus status = getTunnel();

    if (status.State == "running" && !status.Direct && !controlDir().empty()) {
      if (auto f = readCoreFile(); f && f->State == "error") {
        bool changed = false;
        setTunnel([&](TunnelStatus& t) {
          // A stop or a new play may have moved the status on since the copy.
          if (t.State != "running") return;
          t.State = "error";
          t.Error = f->Error;
          changed = true;
        });
        if (changed) notify("error", "Маршрут остановлен", f->Error);
      }
    }

    if (status.State == "running" && (lastPing == Clock::time_point{} || Clock::now() - lastPing > timing.PingEvery)) {
      lastPing = Clock::now();
      const double at = std::chrono::duration<double>(lastPing - began).count();
      spawnTask("session", [stop, outage, at, cap = timing.SeriesCap] {
        const auto [ok, ms] = livePing();
        if (!stop->fired()) recordPing(*outage, at, ok ? std::optional(ms) : std::nullopt, cap);
      });
    }

    if (game) {
      gameSeen = true;
      gameGoneAt = {};
    } else if (gameSeen && status.State == "running") {
      if (gameGoneAt == Clock::time_point{}) gameGoneAt = Clock::now();
      if (Clock::now() - gameGoneAt > timing.GameGoneGrace) {
        logf("session: игра закрыта — завершаем сессию");
        if (!status.Direct) stopTunnel();
        if (stop->fired()) return;
        setTunnel([](TunnelStatus& t) { t = TunnelStatus{}; });
        notify("info", "Сессия завершена", "RedM закрыт, маршрут отключён.");
        return;
      }
    }
  }
}

void restoreTunnelState() {
  const auto f = readCoreFile();
  if (!f) return;
  if (f->State != "running" || f->PID <= 0 || !processAlive(f->PID)) return;
  logf("ui: найдено работающее ядро pid={} — продолжаем сессию", f->PID);
  setTunnel([](TunnelStatus& t) {
    t = TunnelStatus{};
    t.State = "running";
    t.RouteName = "активный маршрут";
    t.Since = hhmm(std::chrono::system_clock::now());
  });
  auto stop = newSessionSignal();
  spawnTask("session", [stop] { sessionMonitor(stop); });
}

std::shared_ptr<StopSignal> newSessionSignal() {
  auto fresh = std::make_shared<StopSignal>();
  std::lock_guard lock(gSessionLock);
  if (gSession) gSession->fire();
  gSession = fresh;
  return fresh;
}

void fireSessionSignal() {
  std::lock_guard lock(gSessionLock);
  if (gSession) gSession->fire();
}

void setSessionTimings(const SessionTimings& t) {
  std::lock_guard lock(gTimingLock);
  gTimings = t;
}

}  // namespace vesk
