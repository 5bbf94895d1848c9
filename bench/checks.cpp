// Check benchmarks: a direct check against its floor; checks with 1, 5 and 20 proxy nodes (each
// node's stand-in core adds a fixed delay) and their ratio; the WARP stage with 8 silent probes;
// and the start-up cost of the stand-in routing core, so that ratios measured with it are read as
// such.
// Checks run in the real launcher through its API, as the page starts them. Prints table rows
// (bench/bench.h). Usage: bench_checks [repetitions] (default 3; the median counts).
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "bench.h"
#include "check/state.h"
#include "check/warp_stage.h"
#include "config/config.h"
#include "faults/harness.h"
#include "singbox/probe.h"
#include "support/fakes/game_server.h"
#include "support/testenv.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace vesk;
using namespace vesk::faults;
using vesk::bench::msSince;
using vesk::bench::row;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPingSamples = 5;
// The pause after each answered sample of the UDP query.
constexpr double kSamplePauseMs = 120;
constexpr int kNodeDelayMs = 30;

// "850ms", "1.235s", "1m5.2s" (the log's durations) in milliseconds.
std::optional<double> durationMs(const std::string& text) {
  const std::regex go(R"((?:(\d+)m(?!s))?([0-9.]+)(ms|s))");
  std::smatch m;
  if (!std::regex_match(text, m, go)) return std::nullopt;
  const double minutes = m[1].matched ? std::stod(m[1]) : 0;
  return minutes * 60000 + std::stod(m[2]) * (m[3] == "s" ? 1000 : 1);
}

// The durations of the finished check runs, in the order of the launcher's log.
std::vector<double> checkDurations(const std::string& log) {
  std::vector<double> out;
  const std::regex line(R"(check: завершено за (\S+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    if (auto ms = durationMs((*it)[1].str())) out.push_back(*ms);
  return out;
}

Json configWithNodes(const fakes::FakeGameServer& game, int nodes) {
  Json list = Json::array();
  for (int i = 1; i <= nodes; ++i)
    list.push_back({{"id", fmt::format("n{}", i)},
                    {"name", fmt::format("Узел {}", i)},
                    {"outbound",
                     {{"type", "socks"},
                      {"server", "127.0.0.1"},
                      {"server_port", 1},
                      {"fakecore", {{"delay_ms", kNodeDelayMs}}}}}});
  return {
      {"server", {{"address", "127.0.0.1"}, {"port", game.port()}}},
      {"check",
       {{"targets", Json::array({{{"name", "Vesk"},
                                  {"group", "Vesk"},
                                  {"url", "http://{address}:{port}/info.json"},
                                  {"required", true}}})},
        {"pingSamples", kPingSamples},
        {"timeoutMs", 3000}}},
      {"warp", {{"enabled", false}}},
      {"nodes", list},
  };
}

// Medians over the checks of one launcher: the run's duration as its log states it, and the CPU
// time of the launcher and of its probe cores, in milliseconds.
struct CheckFigures {
  double ms = 0;
  double launcherCpuMs = 0;
  double coresCpuMs = 0;
};

// `runs` checks of a launcher configured with this many nodes; nullopt (with the reason on
// standard error) when a check fails to pass every route.
std::optional<CheckFigures> measureChecks(const fakes::FakeGameServer& game, int nodes, int runs) {
  vesk::test::TempDir base;
  writeLoopbackConfig(base.path(), dumpJson(configWithNodes(game, nodes)));
  LauncherProcess launcher({.base = base.path(), .env = {std::string("VESK_SINGBOX=") + VESK_FAKECORE}});
  if (!launcher.waitReady()) {
    std::fprintf(stderr, "bench_checks: the launcher did not start\n");
    return std::nullopt;
  }
  // The start-up task (an update check a moment after start) is left to finish first.
  std::this_thread::sleep_for(2s);
  auto page = launcher.client();
  std::vector<double> launcherCpu, coresCpu;
  for (int run = 1; run <= runs; ++run) {
    const auto cpuBefore = bench::cpuOf(launcher.pid());
    if (auto r = page.Post("/api/check"); !r || r->status != 200) {
      std::fprintf(stderr, "bench_checks: the check was refused\n");
      return std::nullopt;
    }
    Json check;
    const bool ended = test::waitUntil(
        [&] {
          std::this_thread::sleep_for(200ms);
          auto r = page.Get("/api/check");
          auto doc = r ? parseJson(r->body) : Result<Json>(fail("no answer"));
          if (!doc || doc->value("running", true)) return false;
          check = *doc;
          return true;
        },
        120s);
    int passed = 0;
    if (ended && check["results"].is_array())
      for (const auto& r : check["results"]) passed += r.value("ok", false) ? 1 : 0;
    if (passed != nodes + 1) {
      std::fprintf(stderr, "bench_checks: %d of %d routes passed: %s\n", passed, nodes + 1, dumpJson(check).c_str());
      return std::nullopt;
    }
    // The probe cores have been stopped and waited for by the time the run ends.
    if (const auto cpuAfter = bench::cpuOf(launcher.pid()); cpuBefore && cpuAfter) {
      launcherCpu.push_back((cpuAfter->self - cpuBefore->self) * 1000);
      coresCpu.push_back((cpuAfter->children - cpuBefore->children) * 1000);
    }
  }
  std::vector<double> durations;
  test::waitUntil(
      [&] {
        durations = checkDurations(launcher.log());
        return static_cast<int>(durations.size()) >= runs;
      },
      5s);
  if (static_cast<int>(durations.size()) < runs) {
    std::fprintf(stderr, "bench_checks: the log shows %zu finished checks\n", durations.size());
    return std::nullopt;
  }
  return CheckFigures{bench::median(durations), bench::median(launcherCpu), bench::median(coresCpu)};
}

std::string seconds(double ms) { return fmt::format("{:.3f} s", ms / 1000); }

double childCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// A probe core of the stand-in, started the way a node test starts it: ready when its port answers.
std::shared_ptr<singInstance> startStandIn() {
  Candidate node;
  node.ID = "n1";
  node.Name = "Узел";
  node.Kind = RouteKind::Node;
  node.Outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1})";
  auto port = freePorts(1);
  auto config = port ? buildProbeConfig(node, port->ports().front(), *cfg()) : Result<std::string>(fail("no free port"));
  auto probe = config ? startProbe(VESK_FAKECORE, *config, port->ports()) : Result<std::shared_ptr<singInstance>>(fail(""));
  return probe ? *probe : nullptr;
}

// The stand-in's start-up: the time until its port answers, one at a time and 20 at once, and
// the CPU time it takes (counted once the cores have been stopped and reaped). Runs in this
// process, whose data directory the caller has set up.
void standInStartUp() {
  constexpr int kSingle = 10, kTogether = 20;
  std::vector<double> walls;
  const double cpuBefore = childCpuMs();
  for (int i = 0; i < kSingle; ++i) {
    const auto start = Clock::now();
    auto probe = startStandIn();
    walls.push_back(msSince(start));
    if (!probe) {
      row("stand-in core start-up", "failed");
      return;
    }
    stopProbe(probe);
  }
  const double cpuEach = (childCpuMs() - cpuBefore) / kSingle;
  row("stand-in core start-up, one (until its port answers)",
      fmt::format("{:.0f} ms, {:.1f} ms CPU (readiness is polled every 100 ms)", bench::median(walls), cpuEach));

  const double cpuBeforeTogether = childCpuMs();
  std::vector<std::shared_ptr<singInstance>> probes(kTogether);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kTogether; ++i) threads.emplace_back([&, i] { probes[i] = startStandIn(); });
  for (auto& t : threads) t.join();
  const double together = msSince(start);
  const auto started = std::count_if(probes.begin(), probes.end(), [](const auto& p) { return p != nullptr; });
  for (const auto& p : probes) stopProbe(p);
  row(fmt::format("stand-in core start-up, {} at once (until every port answers)", kTogether),
      started == kTogether ? fmt::format("{:.0f} ms, {:.0f} ms CPU in all", together, childCpuMs() - cpuBeforeTogether)
                           : fmt::format("only {} of {} started", started, kTogether));
}

// The WARP stage with every entry point silent through the shared core: 8 probes at once, each of
// which waits out the quick test's two UDP samples before the info page is refused.
void warpStage() {
  fakes::FakeGameServer game({.udp = true, .http = false});
  game.setUdpSilent(true);
  RemoteConfig c = *parseConfig(nullptr);
  c.Server.Address = "127.0.0.1";
  c.Server.Port = game.port();
  c.Check.Targets.clear();
  // Entry points on the loopback network, which the stand-in core carries; the built-in six ports.
  c.Warp.Endpoints = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  c.Warp.MaxProbes = 8;
  WarpAccount account;
  account.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  account.PeerPublic = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";
  account.AddressV4 = "172.16.0.2";
  account.Reserved = {1, 2, 3};
  const auto start = Clock::now();
  testWarp(VESK_FAKECORE, account, game.endpoint(), c);
  const double ms = msSince(start);

  const auto state = snapshotCheck();
  const bool blocked = state.Results && state.Results->size() == 1 && state.Results->front()->Cand.ID == "warp";
  // The quick tests, side by side, wait for two UDP samples of 1.5 s that never come.
  const double floor = 2 * 1500.0;
  row("WARP stage, 8 silent probes together (floor: two 1.5 s UDP samples)",
      blocked ? fmt::format("{} (floor {}, {:.0f} ms above it)", seconds(ms), seconds(floor), ms - floor)
              : std::string("the stage did not end blocked"),
      "≤ 6 s", blocked && ms <= 6000);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fakes::FakeGameServer game;

  const double floor = kPingSamples * kSamplePauseMs;
  if (auto direct = measureChecks(game, 0, runs)) {
    row("direct check (floor: 5 UDP samples × 120 ms pause)",
        fmt::format("{} (floor {}, ×{:.3f})", seconds(direct->ms), seconds(floor), direct->ms / floor), "≤ 1.05× floor",
        direct->ms <= 1.05 * floor);
  } else {
    row("direct check", "failed");
  }

  std::optional<double> one, twenty;
  for (const int nodes : {1, 5, 20}) {
    const auto figures = measureChecks(game, nodes, runs);
    row(fmt::format("check with {} node{} ({} ms added per node datagram)", nodes, nodes == 1 ? "" : "s", kNodeDelayMs),
        figures ? fmt::format("{} (CPU: launcher {:.0f} ms, stand-in cores {:.0f} ms)", seconds(figures->ms),
                              figures->launcherCpuMs, figures->coresCpuMs)
                : std::string("failed"));
    if (!figures) continue;
    if (nodes == 1) one = figures->ms;
    if (nodes == 20) twenty = figures->ms;
  }
  if (one && twenty)
    row("check with 20 nodes / with 1 node", fmt::format("{:.2f}×", *twenty / *one), "≤ 1.3×", *twenty <= 1.3 * *one);

  // The in-process measurements get a data directory and log of their own.
  vesk::test::TempDir base;
  setenv("LOCALAPPDATA", base.path().c_str(), 1);
  initPaths();
  openLog("launcher.log");
  publishConfig(*parseConfig(nullptr), "bench");
  standInStartUp();
  warpStage();
  return 0;
}
