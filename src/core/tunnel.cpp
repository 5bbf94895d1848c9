#include "core/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "app/notices.h"
#include "check/gamequery.h"
#include "check/history.h"
#include "config/cache.h"
#include "config/config.h"
#include "core/control.h"
#include "core/coreconfig.h"
#include "net/address.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "redm/redm.h"
#include "singbox/download.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"
#include "util/timefmt.h"

namespace vesk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartWait = 30s;
constexpr auto kStartPoll = 250ms;
// Longer than core mode's own stop: 5 s for the core to stop, then 5 s after killing it.
constexpr int kStopPolls = 60;
constexpr auto kStopPoll = 200ms;
constexpr int kKilledPolls = 10;  // after the forced end: the core goes with its core mode

constexpr const char* kCoreLost = "ядро маршрута завершилось без отчёта — маршрут не работает";
constexpr const char* kStopFailed =
    "ядро маршрута не остановилось — закройте sing-box в диспетчере задач или перезагрузите компьютер";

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

// Process ids recorded earlier count only while they still run the same program: core mode is
// our own executable, the routing core the configured core's.
std::string ownName() { return pathToUtf8(exePath().filename()); }
std::string coreName() { return pathToUtf8(coreBinary().filename()); }

int64_t recordedCoreModePid() {
  std::lock_guard lock(gTunnelLock);
  return gCoreModePid;
}

// Core mode for the route, named alone: core mode builds the core's configuration itself.
Result<int64_t> startCoreMode(const fs::path& core, const std::string& route, const fs::path& ctl,
                              const std::string& runId) {
  const auto args = coreModeArgs({.bin = pathToUtf8(core),
                                  .archive = pathToUtf8(coreArchive()),
                                  .remote = pathToUtf8(configCachePath()),
                                  .route = route,
                                  .ctl = pathToUtf8(ctl),
                                  .parent = currentPid(),
                                  .run = runId});
  if (getEnv("VESK_NOELEVATE").empty()) return runElevated(exePath(), joinCommandLine(args), exePath().parent_path());
  ProcessOptions options;
  options.captureOutput = false;
  ChildProcess child = VESK_TRY(startProcess(exePath(), args, options));
  const int64_t pid = child.pid();
  auto owned = std::make_shared<ChildProcess>(std::move(child));
  spawnTask("tun", [owned] { owned->wait(); });
  return pid;
}

// The route still runs: core mode lives, or "core.json" names a routing core that lives.
bool routeStillUp(int64_t modePid) {
  if (modePid > 0 && processRuns(modePid, ownName())) return true;
  const auto f = readCoreFile();
  return f && f->State == CoreState::Running && processRuns(f->PID, coreName());
}

// Asks core mode to stop through "stop.flag" and waits for it to confirm; ends it by force when
// it does not. An error when the route still runs after that: an elevated core mode is beyond a
// user's rights to end.
Result<> stopCoreMode(const fs::path& ctl, int64_t modePid) {
  (void)writeFileAtomic(ctl / kStopFlag, "stop");
  for (int i = 0; i < kStopPolls; ++i) {
    std::this_thread::sleep_for(kStopPoll);
    if (auto f = readCoreFile(); f && (f->State == CoreState::Stopped || f->State == CoreState::Error)) {
      logf("tun: ядро остановлено");
      return {};
    }
    if (modePid > 0 && !processRuns(modePid, ownName())) break;  // gone without a word
  }
  if (modePid > 0 && processRuns(modePid, ownName())) killProcess(modePid);
  logf("tun: ядро не ответило на остановку");
  for (int i = 0; i < kKilledPolls; ++i) {
    if (!routeStillUp(modePid)) return {};
    std::this_thread::sleep_for(kStopPoll);
  }
  return fail(kStopFailed);
}

// Notices a session whose core mode or routing core has gone without writing a final state,
// which nobody will write any more. A vanished core mode is certain at once (its liveness is
// looked at before "core.json" is read again, so a final write just before its exit counts);
// a vanished core only after the grace in which a living core mode reports it itself.
class LostCoreWatch {
 public:
  bool lost(const coreFile& seen, int64_t modePid, std::chrono::milliseconds grace) {
    const bool modeGone = modePid > 0 && !processRuns(modePid, ownName());
    const bool coreGone = !processRuns(seen.PID, coreName());
    if (!coreGone) coreGoneAt_ = {};
    if (!modeGone && !coreGone) return false;
    if (coreGone && coreGoneAt_ == Clock::time_point{}) coreGoneAt_ = Clock::now();
    const auto now = readCoreFile();
    if (!now || now->State != CoreState::Running) return false;
    return modeGone || Clock::now() - coreGoneAt_ > grace;
  }

 private:
  Clock::time_point coreGoneAt_{};  // zero while the core is seen
};

// The outage bookkeeping of one session, shared by its live pings; guarded by gTunnelLock.
struct Outage {
  int lostInRow = 0;
  bool warned = false;
};

constexpr int kLostForOutage = 3;

double tenths(double v) { return std::round(v * 10) / 10; }

// Adds a live ping to the series and warns once per outage: after three lost pings in a row
// while the game runs, and again when the route answers. The warning goes out within the status
// change, so whoever sees the ping that decided it finds its notice too.
void recordPing(Outage& outage, double at, std::optional<double> ms, size_t cap) {
  setTunnel([&](TunnelStatus& t) {
    if (t.State != TunnelState::Running) return;
    // In order of start even when a slow ping ends after a later one.
    const PingPoint point{tenths(at), ms ? std::optional(tenths(*ms)) : std::nullopt};
    t.Pings.insert(std::ranges::upper_bound(t.Pings, point.At, {}, &PingPoint::At), point);
    if (t.Pings.size() > cap) t.Pings.erase(t.Pings.begin(), t.Pings.end() - static_cast<std::ptrdiff_t>(cap));
    if (ms) {
      t.PingMs = *ms;
      outage.lostInRow = 0;
      if (outage.warned) {
        logf("session: маршрут снова отвечает, {:.0f} мс", *ms);
        notify("success", "Маршрут снова отвечает", fmt::format("Пинг до сервера: {:.0f} мс.", *ms));
      }
      outage.warned = false;
    } else if (++outage.lostInRow >= kLostForOutage && t.Game && !outage.warned) {
      outage.warned = true;
      logf("session: маршрут не отвечает ({} пинга подряд потеряны)", kLostForOutage);
      notify("error", "Маршрут не отвечает",
             "Возможно, маршрут заблокирован. Остановите маршрут и запустите проверку заново.");
    }
  });
}

std::string_view stateText(TunnelState s) {
  switch (s) {
    case TunnelState::Idle: return "idle";
    case TunnelState::Starting: return "starting";
    case TunnelState::Running: return "running";
    case TunnelState::Error: return "error";
  }
  return "";
}

}  // namespace

Json toJson(const TunnelStatus& t) {
  Json j;
  j["state"] = stateText(t.State);
  j["route"] = t.Route;
  j["routeName"] = t.RouteName;
  if (!t.Since.empty()) j["since"] = t.Since;
  if (!t.Error.empty()) j["error"] = t.Error;
  j["pingMs"] = t.PingMs;
  j["game"] = t.Game;
  j["direct"] = t.Direct;
  if (t.State == TunnelState::Running) {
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
  return parseCoreFile(VESK_TRY(readFile(coreHome(ctl) / kCoreStateFile)));
}

Result<> startTunnel(const Candidate& candidate) {
  // The tunnel routes the game server as one IPv4 host: a name or an IPv6 address would leave
  // the game's traffic outside it.
  if (const std::string server = cfg()->Server.Address; !isIPv4(server))
    return fail(fmt::format("адрес игрового сервера «{}» — не IPv4-адрес: маршрут через узел или WARP его не проведёт", server));
  const fs::path core = VESK_TRY(ensureCore([](const std::string&, double) {}));

  setControlDir();
  const fs::path ctl = controlDir();
  std::error_code ec;
  fs::create_directories(ctl, ec);
  fs::permissions(ctl, fs::perms(0755), fs::perm_options::replace, ec);
  // A core mode of an earlier play that never confirmed its start may still run and hold the
  // TUN interface: it goes first.
  if (const int64_t earlier = recordedCoreModePid(); earlier > 0 && processRuns(earlier, ownName())) {
    logf("tun: прежний режим ядра ещё работает — останавливаем");
    VESK_TRY(stopCoreMode(ctl, earlier));
  }
  fs::remove(ctl / kStopFlag, ec);
  fs::remove(ctl / kCoreStateFile, ec);

  // Core mode builds the configuration it runs from the signed configuration and looks the
  // platform's networks up itself; the launcher's own build of it, without those networks, lets
  // the core's check refuse a route before any elevation prompt.
  const std::string route = VESK_TRY(routeArgument(candidate));
  const auto config = cfg();
  const std::string tun =
      VESK_TRY(buildTunConfig(candidate, *config, ctl / kCoreLogFile, buildRouteAddress(*config, {})));
  if (auto checked = checkCoreConfig(core, tun); !checked) {
    logf("tun: sing-box check: {}", checked.error().text);
    return fail("ошибка конфигурации маршрута: " + checked.error().text);
  }

  // An elevated core mode keeps "core.json" where the launcher cannot delete it: the id of this
  // start tells its states from the final one of an earlier start.
  std::random_device random;
  const std::string runId = fmt::format("{:08x}{:08x}", random(), random());
  logf("tun: запуск ядра (UAC) маршрут={}", candidate.ID);
  const int64_t pid = VESK_TRY(startCoreMode(core, route, ctl, runId));
  {
    std::lock_guard lock(gTunnelLock);
    gCoreModePid = pid;
  }

  const auto deadline = Clock::now() + kStartWait;
  while (true) {
    if (Clock::now() >= deadline) return fail("ядро не ответило за 30 секунд");
    if (auto f = readCoreFile(); f && f->Run == runId) {
      if (f->State == CoreState::Error) return fail(f->Error);
      if (f->State == CoreState::Running) {
        logf("tun: ядро запущено");
        return {};
      }
    }
    if (!processAlive(pid)) break;
    std::this_thread::sleep_for(kStartPoll);
  }
  if (auto f = readCoreFile(); f && f->Run == runId && f->State == CoreState::Running) return {};
  return fail("процесс ядра завершился. Подробности: " + pathToUtf8(coreHome(ctl) / kCoreLogFile));
}

Result<> stopTunnel() {
  const fs::path ctl = controlDir();
  if (ctl.empty()) return {};
  if (auto f = readCoreFile(); !f || (f->State != CoreState::Running && f->State != CoreState::Starting)) return {};
  return stopCoreMode(ctl, recordedCoreModePid());
}

void sessionMonitor(std::shared_ptr<StopSignal> stop, bool gameLaunched) {
  const SessionTimings timing = timings();
  const Clock::time_point began = Clock::now();
  const auto outage = std::make_shared<Outage>();
  const SessionMemory memory(getTunnel().Route);
  Clock::time_point lastPing{};    // zero before the first live ping
  Clock::time_point gameGoneAt{};  // zero while the game runs or before it was seen
  bool gameSeen = false;
  LostCoreWatch watch;
  // A stop or a new play may have moved the status on since the copy. The notice is posted within
  // the status change, so whoever sees the status finds its notice too.
  const auto failSession = [](const std::string& title, const std::string& text, bool onlyWhileRunning) {
    setTunnel([&](TunnelStatus& t) {
      if (onlyWhileRunning && t.State != TunnelState::Running) return;
      t.State = TunnelState::Error;
      t.Error = text;
      notify("error", title, text);
    });
  };
  while (!stop->waitFor(timing.Turn)) {
    const bool game = gameRunning();
    setTunnel([&](TunnelStatus& t) { t.Game = game; });
    const TunnelStatus status = getTunnel();

    if (status.State == TunnelState::Running && !status.Direct && !controlDir().empty()) {
      if (auto f = readCoreFile(); f && f->State == CoreState::Error) {
        failSession("Маршрут остановлен", f->Error, true);
      } else if (f && f->State == CoreState::Running && watch.lost(*f, recordedCoreModePid(), timing.CoreReportGrace)) {
        logf("session: {}", kCoreLost);
        failSession("Маршрут остановлен", kCoreLost, true);
      }
    }

    if (status.State == TunnelState::Running && (lastPing == Clock::time_point{} || Clock::now() - lastPing > timing.PingEvery)) {
      lastPing = Clock::now();
      const double at = std::chrono::duration<double>(lastPing - began).count();
      spawnTask("session", [stop, outage, at, cap = timing.SeriesCap, record = memory.record()] {
        const LivePing ping = livePing();
        if (stop->fired()) return;
        record->add(at, ping);
        recordPing(*outage, at, ping.ok ? std::optional(ping.ms) : std::nullopt, cap);
      });
    }

    const auto endSession = [&](const char* log, const char* title, const char* text) {
      logf("{}", log);
      const Result<> stopped = status.Direct ? Result<>{} : stopTunnel();
      if (stop->fired()) return;
      if (!stopped) return failSession("Маршрут не отключён", stopped.error().text, false);
      setTunnel([&](TunnelStatus& t) {
        t = TunnelStatus{};
        notify("info", title, text);
      });
    };
    if (game) {
      gameSeen = true;
      gameGoneAt = {};
    } else if (gameSeen && status.State == TunnelState::Running) {
      if (gameGoneAt == Clock::time_point{}) gameGoneAt = Clock::now();
      if (Clock::now() - gameGoneAt > timing.GameGoneGrace)
        return endSession("session: игра закрыта — завершаем сессию", "Сессия завершена", "RedM закрыт, маршрут отключён.");
    } else if (gameLaunched && !gameSeen && status.State == TunnelState::Running &&
               Clock::now() - began > timing.GameNeverSeenGrace) {
      // The game was started and is gone before a turn saw it: a route kept up for it would
      // stay until the player noticed.
      return endSession("session: RedM закрылся сразу после запуска — завершаем сессию", "Сессия завершена",
                        "RedM закрылся сразу после запуска — маршрут отключён.");
    }
  }
}

void restoreTunnelState() {
  const auto f = readCoreFile();
  if (!f) return;
  if (f->State != CoreState::Running || !processRuns(f->PID, coreName())) return;
  logf("ui: найдено работающее ядро pid={} — продолжаем сессию", f->PID);
  setTunnel([](TunnelStatus& t) {
    gCoreModePid = 0;  // under the tunnel lock: the taken-over session's core mode is not known
    t = TunnelStatus{};
    t.State = TunnelState::Running;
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
