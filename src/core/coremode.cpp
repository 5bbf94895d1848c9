#include "core/coremode.h"

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/log.h"
#include "config/cache.h"
#include "config/config.h"
#include "core/coreconfig.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/protected.h"
#include "platform/system.h"
#include "redm/redm.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace vesk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartupWait = 20s;
constexpr auto kStartupPoll = 200ms;
constexpr auto kSupervise = 500ms;
constexpr auto kLauncherGoneGrace = 20s;
constexpr auto kKillWait = 5s;
constexpr auto kRefreshEvery = 20s;
// Far above anything the launcher writes; a larger file in the control folder is not ours.
constexpr size_t kMaxControlFile = 4 * 1024 * 1024;

// The core's exit status, handed from its waiter to the supervision loop.
class ExitSlot {
 public:
  void post(int code) {
    {
      std::lock_guard lock(mu_);
      code_ = code;
    }
    cv_.notify_all();
  }
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return code_.has_value(); });
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

std::string exitText(int code) { return fmt::format("exit status {}", code); }

// The last lines of the core's own log and of its captured output, for failure texts.
std::string outputTail(const fs::path& home) {
  const std::string text =
      readFile(home / kCoreLogFile).value_or("") + "\n" + readFile(home / kCoreOutputFile).value_or("");
  return lastLines(text, 6);
}

bool logSaysStarted(const fs::path& home) {
  const auto log = readFile(home / kCoreLogFile);
  return log && log->find("sing-box started") != std::string::npos;
}

}  // namespace

void writeCoreFile(const fs::path& home, CoreState state, int64_t pid, const std::string& error,
                   const std::string& runId) {
  const coreFile f{state, pid, error, runId, rfc3339(std::chrono::system_clock::now())};
  const fs::path tmp = home / kCoreStateTwin;
  bool written = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << dumpJson(toJson(f));
    written = static_cast<bool>(out);
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0644), fs::perm_options::replace, ec);
  // A lost "running" or final state would leave the launcher guessing, so a failure is logged.
  if (!written) {
    logf("core: не удалось записать core.json ({}): {}", stateText(state), pathToUtf8(tmp));
    return;
  }
  if (auto renamed = renameReplacing(tmp, home / kCoreStateFile); !renamed)
    logf("core: не удалось записать core.json ({}): {}", stateText(state), renamed.error().text);
}

bool coreModeElevated() { return getEnv("VESK_NOELEVATE").empty() || runningElevated(); }

fs::path coreHome(const fs::path& ctlDir) {
  return coreModeElevated() ? protectedBase() / playerAccount(0) : ctlDir;
}

int runCoreMode(const Flags& flags) {
  CoreRun run{.bin = flags.Bin,
              .archive = flags.Archive,
              .remote = flags.Remote,
              .route = flags.Route,
              .ctlDir = flags.Ctl,
              .parentPid = flags.Parent,
              .runId = flags.Run,
              .home = {},
              .elevated = runningElevated(),
              .account = {}};
  if (!run.elevated) {
    // Nothing here is beyond the player's own rights: the player's folders, as the launcher's.
    initPaths();
    openLog(kCoreModeLog);
    run.home = pathFromUtf8(flags.Ctl);
    runCore(run);
    return 0;
  }
  computePaths();
  // A build without a release key would take any configuration, and with it any routing core,
  // that someone on the player's way serves, and run it as root. Refused before anything is made,
  // so that no folder of root's is left behind for nothing.
  if (releaseKey().empty()) {
    logf("core: эта сборка лаунчера без ключа выпусков: ядро маршрутизации с правами администратора она не "
         "запускает");  // no log file: only mirrored
    return 1;
  }
  run.account = playerAccount(flags.Parent);
  auto home = prepareProtectedFolder(run.account);
  if (!home) {
    logf("core: {}", home.error().text);  // no log file: only mirrored
    return 0;
  }
  openLogFile(*home / kCoreModeLog);
  run.home = *home;
  runCore(run);
  return 0;
}

namespace {

// What core mode runs: the core, the configuration it built for it, and what the route refresh
// asks again.
struct Prepared {
  fs::path bin;
  fs::path config;
  RouteRefresh refresh;
};

// The core and its configuration, from trusted inputs only; the error is the text for "core.json".
// Why something was refused is said without quoting any file: core mode reads as root, and its
// state is for the player to read.
Result<Prepared> prepare(const CoreRun& run, const fs::path& ctl) {
  const auto refused = [](const Error& why) -> Result<Prepared> {
    logf("core: {}", why.text);
    return std::unexpected(prefixed("конфигурация маршрута не принята: ", why));
  };
  const fs::path remote = pathFromUtf8(run.remote);
  PlayerFiles player{dataDir(), ""};  // as the player: the player's own folder and rights
  if (run.elevated) {
    auto files = playerFilesFor(ctl, run.account);
    if (!files) return refused(files.error());
    player = *files;
  }
  // Elevated, the route comes only from what the release key signed; as the player, from what the
  // launcher itself would take.
  const RemoteConfig config = run.elevated ? trustedConfig(remote, player)
                                           : readCachedConfig(remote).value_or(parseConfig(nullptr).value());
  const auto warpText = [&]() -> Result<std::string> {
    const fs::path warp = player.dataFolder / "warp.json";
    return run.elevated ? readPlayerFile(player.dataFolder, warp, kMaxControlFile, player.account) : readFile(warp);
  };
  auto route = trustedRoute(run.route, config, warpText);
  if (!route) return refused(route.error());
  fs::path bin = pathFromUtf8(run.bin);
  if (run.elevated) {
    // The core runs from this folder, unpacked from the archive whose digest was checked here.
    auto core = acceptCoreArchive(pathFromUtf8(run.archive), remote, run.home / "core", player);
    if (!core) {
      logf("core: {}", core.error().text);
      return std::unexpected(prefixed("ядро маршрутизации не принято: ", core.error()));
    }
    bin = *core;
  }

  // The platform's networks as core mode itself finds them: the tunnel captures nothing that the
  // configuration does not name.
  const auto nets = resolveProxyNets(config.Routing.ResolveHosts, config.Routing.ResolveDNS);
  const auto routeAddress = buildRouteAddress(config, nets);
  logf("core: ip-слой подсетей={}, route_address={}", nets.size(), routeAddress.size());
  auto tun = buildTunConfig(*route, config, run.home / kCoreLogFile, routeAddress);
  if (!tun) return refused(tun.error());
  const fs::path configPath = run.home / kCoreConfigFile;
  if (auto written = writeFileAtomic(configPath, *tun, fs::perms(0600)); !written) return refused(written.error());
  return Prepared{bin, configPath, {kTunInterface, config.Routing.ResolveHosts, nets, config.Routing.ResolveDNS}};
}

// The routing core, running, and its exit status once it has ended.
struct StartedCore {
  std::shared_ptr<ChildProcess> process;
  std::shared_ptr<ExitSlot> exit;
};

// Starts the core with its output in "sing-box.stderr.log" (discarded when that cannot be made).
Result<StartedCore> startCore(const Prepared& p, const fs::path& home, const fs::path& work) {
  const std::vector<std::string> args{"run", "-c", pathToUtf8(p.config), "-D", pathToUtf8(work), "--disable-color"};
  const fs::path outPath = home / kCoreOutputFile;
  auto out = std::make_shared<std::ofstream>(outPath, std::ios::binary | std::ios::trunc);
  std::error_code ec;
  if (*out) fs::permissions(outPath, fs::perms(0644), fs::perm_options::replace, ec);

  ProcessOptions options;
  options.captureOutput = static_cast<bool>(*out);
  // Core mode owns the core for life: should it die without stopping the core, the system ends
  // the core too. runCore runs on core mode's main thread, which lives as long as core mode.
  options.endWithParent = true;
  auto core = std::make_shared<ChildProcess>(VESK_TRY(startProcess(p.bin, args, options)));
  auto exit = std::make_shared<ExitSlot>();
  // The output reaches the file before the exit is posted, so that a failure text holds it;
  // a grandchild that keeps the pipe open delays the exit report by 2 s at most.
  auto copied = std::make_shared<StopSignal>();
  if (options.captureOutput) {
    spawnTask("core", [core, out, copied] {
      for (auto part = core->readSome(); !part.empty(); part = core->readSome()) {
        out->write(part.data(), static_cast<std::streamsize>(part.size()));
        out->flush();
      }
      out->close();
      copied->fire();
    });
  } else {
    copied->fire();
  }
  spawnTask("core", [core, exit, copied] {
    const int code = core->wait().value_or(-1);
    copied->waitFor(2s);
    exit->post(code);
  });
  return StartedCore{core, exit};
}

// Follows a started core until it ends or is stopped, writing each state into "core.json".
class Supervision {
 public:
  Supervision(const CoreRun& run, const fs::path& ctl, std::optional<FileStamp> staleFlag, StartedCore core)
      : run_(run), ctl_(ctl), staleFlag_(staleFlag), core_(std::move(core)) {}

  // Until the core's start line, or 20 s without one; false when the run ended meanwhile.
  bool awaitStart() {
    const auto startedAt = Clock::now();
    while (true) {
      if (Clock::now() - startedAt >= kStartupWait) {
        logf("core: нет строки 'started' — продолжаем");
        break;
      }
      if (auto code = core_.exit->waitFor(0ms)) {
        writeState(CoreState::Error, 0,
                   fmt::format("ядро завершилось ({}): {}", exitText(*code), outputTail(run_.home)));
        return false;
      }
      if (logSaysStarted(run_.home)) break;
      // A new play stops a core mode that is still starting (the launcher gave up waiting).
      if (stopRequested()) return false;
      core_.exit->waitFor(kStartupPoll);
    }
    // The line first: whoever reads the state finds it in the log.
    logf("core: работает, pid={}", core_.process->pid());
    writeState(CoreState::Running, core_.process->pid(), "");
    return true;
  }

  // Until the core ends, the launcher asks for a stop, or launcher and game have both been gone
  // for the grace.
  void superviseRunning() {
    // The launcher's id counts only while it runs our executable: a launcher gone long ago may
    // have handed its id on to another program.
    const std::string launcherName = pathToUtf8(exePath().filename());
    Clock::time_point launcherGoneAt{};  // zero while the launcher runs or the game is seen
    while (true) {
      if (auto code = core_.exit->waitFor(kSupervise)) {
        writeState(CoreState::Error, 0,
                   fmt::format("ядро остановилось ({}): {}", exitText(*code), outputTail(run_.home)));
        return;
      }
      if (stopRequested()) return;
      if (run_.parentPid > 0 && !processRuns(run_.parentPid, launcherName)) {
        if (gameRunning()) {
          launcherGoneAt = {};
        } else {
          if (launcherGoneAt == Clock::time_point{}) launcherGoneAt = Clock::now();
          if (Clock::now() - launcherGoneAt > kLauncherGoneGrace) return stop("лаунчер закрыт и игра не запущена");
        }
      }
    }
  }

 private:
  void writeState(CoreState state, int64_t pid, const std::string& error) {
    writeCoreFile(run_.home, state, pid, error, run_.runId);
  }
  // A core asked to stop takes its routes and rules down itself; one that does not end in time is
  // killed.
  void stop(const std::string& reason) {
    logf("core: остановка: {}", reason);
    core_.process->terminate();
    if (!core_.exit->waitFor(kKillWait)) {
      logf("core: ядро не остановилось за {} — завершаем принудительно", goDuration(kKillWait));
      core_.process->kill();
      core_.exit->waitFor(kKillWait);
    }
    writeState(CoreState::Stopped, 0, "");
  }
  bool stopRequested() {
    const auto flag = fileStampNoFollow(ctl_, kStopFlag);
    if (!flag || flag == staleFlag_) return false;
    stop("запрос лаунчера");
    return true;
  }

  const CoreRun& run_;
  const fs::path ctl_;
  const std::optional<FileStamp> staleFlag_;
  StartedCore core_;
};

}  // namespace

void runCore(const CoreRun& run) {
  logf("core: старт bin={} route={} parent={}", run.bin, run.route, run.parentPid);
  if ((run.elevated ? run.archive : run.bin).empty() || run.route.empty() || run.ctlDir.empty()) return;
  const fs::path ctl = pathFromUtf8(run.ctlDir);
  const fs::path& home = run.home;

  // The control folder is the player's: core mode only reads there. A stop flag that is already
  // there belongs to an earlier run and never stops this one.
  const auto staleFlag = fileStampNoFollow(ctl, kStopFlag);
  writeCoreFile(home, CoreState::Starting, 0, "", run.runId);
  std::error_code ec;
  fs::remove(home / kCoreLogFile, ec);
  const fs::path work = home / kCoreWorkFolder;
  fs::create_directories(work, ec);
  fs::permissions(work, fs::perms(run.elevated ? 0700 : 0755), fs::perm_options::replace, ec);

  auto prepared = prepare(run, ctl);
  if (!prepared) return writeCoreFile(home, CoreState::Error, 0, prepared.error().text, run.runId);
  auto core = startCore(*prepared, home, work);
  if (!core) return writeCoreFile(home, CoreState::Error, 0, core.error().text, run.runId);

  Supervision supervision(run, ctl, staleFlag, std::move(*core));
  if (!supervision.awaitStart()) return;
  auto refreshStop = std::make_shared<StopSignal>();
  spawnTask("core", [refresh = prepared->refresh, refreshStop] { refreshProxyRoutes(refresh, refreshStop); });
  supervision.superviseRunning();
  refreshStop->fire();
}

void refreshProxyRoutes(const RouteRefresh& refresh, std::shared_ptr<StopSignal> stop) {
  const auto& [adapter, hosts, knownNets, servers] = refresh;
  if (hosts.empty()) return;

  std::set<std::string> known(knownNets.begin(), knownNets.end());
  while (!stop->waitFor(kRefreshEvery)) {
    const auto nets = resolveProxyNets(hosts, servers);
    if (stop->fired()) return;
    int added = 0;
    for (const auto& net : nets) {
      // Known before the attempt: a network that fails once is not tried again.
      if (!known.insert(net).second) continue;
      if (addTunRoute(net, adapter)) {
        logf("core: ip-слой +подсеть {}", net);
        ++added;
      }
    }
    if (added > 0) logf("core: добавлено подсетей: {}", added);
  }
}

}  // namespace vesk
