// Figures of the real routing core (scripts/core), in the test networks of the real-core tests:
// a probe core's start-up, a check with twenty real nodes through the shared core against one,
// the core's memory during a check, and a routed play from the request to the core's start line
// and to the first game packet through the node, with the core's memory during the session; the
// WARP stage against real WireGuard peers, with every entry point silent, one answering among
// seven silent ones, and all answering; whole checks on a network that filters the game and on a
// friendly one, until the route is chosen and until the check ends.
// A GoogleTest program only for its fixtures: every figure is a table row, nothing is asserted.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "bench.h"
#include "check/nodes.h"
#include "check/warp_stage.h"
#include "realcore/filtered.h"
#include "realcore/routedplay.h"
#include "singbox/probe.h"

namespace vesk {
namespace {

using namespace vesk::test;
using bench::msSince;
using bench::row;

// The launcher's routing cores (probe cores and the tunnel's, whose files are in the data
// directory's run folder, unlike the test's node servers), and the most private memory any of
// them held while sampling ran.
class CoreMemory {
 public:
  CoreMemory() {
    thread_ = std::thread([this] {
      const std::string core = realCore().string(), run = runDir().string();
      while (!stop_) {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
          const std::string cmdline = slurp(e.path() / "cmdline");
          if (!cmdline.starts_with(core) || cmdline.find(run) == std::string::npos) continue;
          if (const auto m = bench::memoryOf(std::stoi(e.path().filename().string())))
            peak_ = std::max<long>(peak_, m->privateKiB);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

class RealCoreBench : public RealCoreTest {};

TEST_F(RealCoreBench, ProbeCoresAndChecks) {
  startGame();
  const std::string listen = "203.0.113.40";
  net->addNetAddress(listen);
  json inbounds = json::array();
  std::vector<Candidate> nodes;
  for (int i = 0; i < 20; ++i) {
    inbounds.push_back({{"type", "socks"}, {"tag", fmt::format("in-{}", i)}, {"listen", listen}, {"listen_port", 2000 + i}});
    nodes.push_back(nodeRoute(Node{.ID = fmt::format("n{}", i), .Name = "n", .Region = "", .Kind = "", .Disabled = false,
                                   .Outbound = json{{"type", "socks"}, {"server", listen}, {"server_port", 2000 + i}}.dump()},
                              static_cast<size_t>(i)));
  }
  startServer("nodes", {{"inbounds", inbounds}, {"outbounds", json::array({{{"type", "direct"}, {"tag", "d"}}})}});
  publishWith([](RemoteConfig&) {});

  std::vector<double> startUps;
  for (int i = 0; i < 5; ++i) {
    auto port = freePorts(1);
    auto config = buildProbeConfig(nodes[0], port->ports()[0], *cfg());
    const auto started = std::chrono::steady_clock::now();
    auto probe = startProbe(realCore(), *config, port->ports());
    if (!probe) return row("real probe core start-up", "failed: " + probe.error().text);
    startUps.push_back(msSince(started));
    stopProbe(*probe);
  }
  row("real probe core start-up (until its port answers), median of 5", fmt::format("{:.0f} ms", bench::median(startUps)));

  const auto check = [&](const std::vector<Candidate>& which) {
    withCheckState([](CheckState& s) { s = CheckState{}; });
    const auto started = std::chrono::steady_clock::now();
    testCandidatesTogether(realCore(), which, game->endpoint(), *cfg());
    return msSince(started);
  };
  const double one = check({nodes[0]});
  CoreMemory memory;
  const double twenty = check(nodes);
  const long peak = memory.stop();
  row("check with 1 real node (3 UDP samples, the info page)", fmt::format("{:.3f} s", one / 1000));
  row("check with 20 real nodes through the shared core", fmt::format("{:.3f} s", twenty / 1000));
  row("check with 20 real nodes / with 1", fmt::format("{:.2f}×", twenty / one), "≤ 1.3×", twenty <= 1.3 * one);
  row("real core's private memory during the 20-node check (peak)", fmt::format("{:.1f} MiB", peak / 1024.0));

  // Where the twenty nodes' time goes: the shared core's start, then the route tests side by side
  // through it, from the first node's verdict to the last one's.
  std::vector<double> sharedStarts;
  for (int i = 0; i < 3; ++i) {
    auto ports = freePorts(20);
    const auto started = std::chrono::steady_clock::now();
    auto shared = startSharedProbe(realCore(), nodes, ports->ports(), *cfg());
    if (!shared) return row("shared probe core start-up, 20 real nodes", "failed: " + shared.error().text);
    sharedStarts.push_back(msSince(started));
    stopProbe(shared->core);
  }
  class Timed : public StageReport {
   public:
    explicit Timed(std::chrono::steady_clock::time_point start) : start_(start) {}
    std::chrono::steady_clock::time_point start() const { return start_; }
    void verdict(ResultPtr r) override {
      std::lock_guard lock(mu_);
      verdicts_.push_back(msSince(start_));
      StageReport::verdict(std::move(r));
    }
    void result(ResultPtr r) override {
      std::lock_guard lock(mu_);
      lastResult_ = std::max(lastResult_, msSince(start_));
      StageReport::result(std::move(r));
    }
    std::pair<double, double> firstAndLast() {
      std::lock_guard lock(mu_);
      if (verdicts_.empty()) return {0, 0};
      return {*std::min_element(verdicts_.begin(), verdicts_.end()), *std::max_element(verdicts_.begin(), verdicts_.end())};
    }
    double lastResult() {
      std::lock_guard lock(mu_);
      return lastResult_;
    }

   private:
    std::chrono::steady_clock::time_point start_;
    std::mutex mu_;
    std::vector<double> verdicts_;
    double lastResult_ = 0;
  };
  withCheckState([](CheckState& s) { s = CheckState{}; });
  Timed timed(std::chrono::steady_clock::now());
  testCandidatesTogether(realCore(), nodes, game->endpoint(), *cfg(), timed);
  const auto [first, last] = timed.firstAndLast();
  row("20 real nodes: shared probe core start-up (median of 3)", fmt::format("{:.0f} ms", bench::median(sharedStarts)));
  const double stageEnd = msSince(timed.start());
  row("20 real nodes: first and last verdict after the stage's start", fmt::format("{:.0f} ms, {:.0f} ms", first, last));
  row("20 real nodes: last whole result, end of the stage", fmt::format("{:.0f} ms, {:.0f} ms", timed.lastResult(), stageEnd));
}

// Eight probes on one entry address (so the ranking puts them in a known order): ports where a
// real WireGuard peer listens answer, the others stay silent as a blocked entry point does. The
// one answering entry point is the last of the eight, where it costs most.
TEST_F(RealCoreBench, WarpStage) {
  startGame();
  publishWith([](RemoteConfig&) {});
  const std::string peer = "203.0.113.170";
  net->addNetAddress(peer);
  const WgKeys launcher = WgKeys::make(), peerKeys = WgKeys::make();
  std::vector<int> answering, silent;
  for (int i = 0; i < 8; ++i) {
    answering.push_back(3001 + i);
    silent.push_back(4001 + i);
  }
  startWarpPeer(peerKeys.privateKey, launcher.publicKey, answering, "203.0.113.171");
  const WarpAccount account{.PrivateKey = launcher.privateKey, .PeerPublic = peerKeys.publicKey,
                            .AddressV4 = "172.16.0.2", .AddressV6 = "", .Reserved = {1, 2, 3}, .ID = "dev-1",
                            .Token = "t", .Created = ""};
  const auto stage = [&](const std::string& name, std::vector<int> ports) {
    RemoteConfig c = *cfg();
    c.Warp.Endpoints = {peer};
    c.Warp.Ports = std::vector<int64_t>(ports.begin(), ports.end());
    c.Warp.MaxProbes = 8;
    withCheckState([](CheckState& s) { s = CheckState{}; });
    const auto started = std::chrono::steady_clock::now();
    testWarp(wireGuardCore(), account, game->endpoint(), c);
    const double ms = msSince(started);
    int passed = 0;
    for (const auto& r : snapshotCheck().Results.value_or(std::vector<ResultPtr>{})) passed += r->OK ? 1 : 0;
    row(fmt::format("WARP stage, real core: {}", name), fmt::format("{:.3f} s, {} passed", ms / 1000, passed));
  };
  stage("8 silent entry points", silent);
  {
    // Two addresses where no peer listens on any of the built-in ports: the budget's 8 probes.
    const std::string second = "203.0.113.172";
    net->addNetAddress(second);
    const RemoteConfig builtin = *parseConfig(nullptr);
    RemoteConfig c = *cfg();
    c.Warp.Endpoints = {peer, second};
    c.Warp.Ports = builtin.Warp.Ports;
    c.Warp.MaxProbes = builtin.Warp.MaxProbes;
    withCheckState([](CheckState& s) { s = CheckState{}; });
    const auto started = std::chrono::steady_clock::now();
    testWarp(wireGuardCore(), account, game->endpoint(), c);
    const double ms = msSince(started);
    row("WARP stage, real core: every entry point silent (built-in ports and probe budget)",
        fmt::format("{:.3f} s", ms / 1000), "≤ 4 s", ms <= 4000);
  }
  std::vector<int> oneOfEight(silent.begin(), silent.begin() + 7);
  oneOfEight.push_back(answering.front());
  stage("1 answering (ranked last) among 7 silent", oneOfEight);
  stage("8 answering", answering);
}

// Whole checks as the page starts them, through the real core: the time until the route is chosen
// and play may start, and until the check ends; the median of three.
class ChoiceBench : public FilteredNetwork {
 protected:
  void measure(const std::string& network, std::optional<double> goalSeconds) {
    std::vector<double> chosen, whole;
    for (int i = 0; i < 3; ++i) {
      withCheckState([](CheckState& s) { s = CheckState{}; });
      const auto started = std::chrono::steady_clock::now();
      const CheckState s = startAndWaitForTheChoice();
      chosen.push_back(msSince(started));
      if (!s.Chosen) return row(network + ": check start to route chosen", "failed: no route chosen");
      waitForTheEnd();
      whole.push_back(msSince(started));
    }
    const double c = bench::median(chosen) / 1000, w = bench::median(whole) / 1000;
    if (goalSeconds)
      row(network + ": check start to route chosen (play possible)", fmt::format("{:.3f} s", c),
          fmt::format("≤ {:.0f} s", *goalSeconds), c <= *goalSeconds);
    else
      row(network + ": check start to route chosen (play possible)", fmt::format("{:.3f} s", c));
    row(network + ": whole check", fmt::format("{:.3f} s", w));
  }
};

TEST_F(ChoiceBench, FilteredNetwork) {
  startScenario(/*filtered=*/true, 3);
  measure("filtered network (direct dropped, a silent target, WARP silent, 3 real nodes)", 10);
}

TEST_F(ChoiceBench, FriendlyNetwork) {
  startScenario(/*filtered=*/false, 3);
  measure("friendly network (direct answers, 3 real nodes, WARP off)", std::nullopt);
}

class RoutedPlayBench : public RoutedPlay {};

TEST_F(RoutedPlayBench, PlayToStartLineAndFirstPacket) {
  publishRouting();
  choose(nodeRoute());
  const size_t before = game->udpSources().size();
  const auto started = std::chrono::steady_clock::now();
  httplib::Request req;
  httplib::Response res;
  handlePlay(req, res);
  double startLine = 0;
  while (msSince(started) < 40'000 && startLine == 0) {
    if (slurp(controlDir() / "sing-box.log").find("sing-box started") != std::string::npos) startLine = msSince(started);
    std::this_thread::sleep_for(10ms);
  }
  if (startLine == 0) return row("play to the core's start line", "failed: " + getTunnel().Error);
  // The game's first query once the tunnel is up, as a game started then sends it.
  while (getTunnel().State != TunnelState::Running && msSince(started) < 40'000) std::this_thread::sleep_for(10ms);
  double firstPacket = 0;
  while (firstPacket == 0 && msSince(started) < 60'000) {
    (void)udpGetinfoSamples("direct", std::nullopt, game->endpoint(), 1, 1s);
    const auto sources = game->udpSources();
    for (size_t i = before; i < sources.size() && firstPacket == 0; ++i)
      if (sources[i] == kNodeEgress) firstPacket = msSince(started);
  }
  row("play request to the routing core's start line (TUN, real core)", fmt::format("{:.0f} ms", startLine));
  row("play request to the first game packet through the node", fmt::format("{:.0f} ms", firstPacket));
  CoreMemory memory;
  for (int i = 0; i < 20; ++i) (void)udpGetinfoSamples("direct", std::nullopt, game->endpoint(), 5, 1s);
  row("routing core's private memory during a session (peak)", fmt::format("{:.1f} MiB", memory.stop() / 1024.0));
}

}  // namespace
}  // namespace vesk
