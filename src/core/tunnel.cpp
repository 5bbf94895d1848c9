#include "core/tunnel.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "config/cache.h"
#include "config/config.h"
#include "core/control.h"
#include "core/coreconfig.h"
#include "net/address.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "singbox/download.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"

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

constexpr const char* kStopFailed =
    "ядро маршрута не остановилось — закройте sing-box в диспетчере задач или перезагрузите компьютер";

std::mutex gCoreModeLock;
int64_t gCoreModePid = 0;

std::mutex gCtlLock;
fs::path gCtlDir;

// Process ids recorded earlier count only while they still run the same program: core mode is
// our own executable, the routing core the configured core's.
std::string ownName() { return pathToUtf8(exePath().filename()); }
std::string coreName() { return pathToUtf8(coreBinary().filename()); }

int64_t recordedCoreModePid() {
  std::lock_guard lock(gCoreModeLock);
  return gCoreModePid;
}

void recordCoreModePid(int64_t pid) {
  std::lock_guard lock(gCoreModeLock);
  gCoreModePid = pid;
}

// Core mode for the route, named alone: core mode builds the core's configuration itself.
Result<int64_t> startCoreMode(const fs::path& core, const fs::path& archive, const std::string& route,
                              const fs::path& ctl, const std::string& runId) {
  const auto args = coreModeArgs({.bin = pathToUtf8(core),
                                  .archive = pathToUtf8(archive),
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

}  // namespace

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
  // One configuration for the whole start: the core, its archive and the route must agree even
  // when the background fetch publishes a new one meanwhile.
  const auto config = cfg();
  // The tunnel routes the game server as one IPv4 host: a name or an IPv6 address would leave
  // the game's traffic outside it.
  if (const std::string server = config->Server.Address; !isIPv4(server))
    return fail(fmt::format("адрес игрового сервера «{}» — не IPv4-адрес: маршрут через узел или WARP его не проведёт", server));
  const fs::path core = VESK_TRY(ensureCore(*config, [](const std::string&, double) {}));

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
  const std::string tun =
      VESK_TRY(buildTunConfig(candidate, *config, ctl / kCoreLogFile, buildRouteAddress(*config, {})));
  if (auto checked = checkCoreConfig(core, tun); !checked) {
    logf("tun: sing-box check: {}", checked.error().text);
    return std::unexpected(prefixed("ошибка конфигурации маршрута: ", checked.error()));
  }

  // An elevated core mode keeps "core.json" where the launcher cannot delete it: the id of this
  // start tells its states from the final one of an earlier start.
  std::random_device random;
  const std::string runId = fmt::format("{:08x}{:08x}", random(), random());
  logf("tun: запуск ядра (UAC) маршрут={}", candidate.ID);
  const int64_t pid = VESK_TRY(startCoreMode(core, coreArchive(*config), route, ctl, runId));
  recordCoreModePid(pid);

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

std::optional<int64_t> takeOverRunningCore() {
  const auto f = readCoreFile();
  if (!f || f->State != CoreState::Running || !processRuns(f->PID, coreName())) return std::nullopt;
  recordCoreModePid(0);
  return f->PID;
}

bool LostCoreWatch::lost(const coreFile& seen, std::chrono::milliseconds grace) {
  const int64_t modePid = recordedCoreModePid();
  const bool modeGone = modePid > 0 && !processRuns(modePid, ownName());
  const bool coreGone = !processRuns(seen.PID, coreName());
  if (!coreGone) coreGoneAt_ = {};
  if (!modeGone && !coreGone) return false;
  if (coreGone && coreGoneAt_ == Clock::time_point{}) coreGoneAt_ = Clock::now();
  const auto now = readCoreFile();
  if (!now || now->State != CoreState::Running) return false;
  return modeGone || Clock::now() - coreGoneAt_ > grace;
}

}  // namespace vesk
