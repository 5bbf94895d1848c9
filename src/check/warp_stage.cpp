#include "check/warp_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/log.h"
#include "check/route.h"
#include "check/routes.h"
#include "check/state.h"
#include "platform/network.h"
#include "singbox/probe.h"
#include "util/task.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// One entry address with its best ICMP echo time (9999 when none came back).
struct ep {
  std::string ip;
  double ms = 9999;
};

// Two echoes per address, all addresses at once.
std::vector<ep> rankEndpoints(const std::vector<std::string>& addresses) {
  std::vector<ep> ranked;
  std::mutex mu;
  std::vector<std::function<void()>> pings;
  for (const std::string& ip : addresses) {
    pings.emplace_back([&] {
      ep e{ip};
      for (int i = 0; i < 2; ++i)
        if (const PingReply r = icmpPing(ip, 900ms); r.ok) e.ms = std::min(e.ms, r.ms);
      std::lock_guard lock(mu);
      ranked.push_back(e);
    });
  }
  runTogether("warp", pings);
  std::sort(ranked.begin(), ranked.end(), [](const ep& a, const ep& b) { return a.ms < b.ms; });
  return ranked;
}

// "1 точка входа", "3 точки входа", "8 точек входа".
std::string entryPoints(size_t n) {
  const size_t ones = n % 10, tens = n % 100;
  const char* word = "точек";
  if (tens < 11 || tens > 14) {
    if (ones == 1) word = "точка";
    if (ones >= 2 && ones <= 4) word = "точки";
  }
  return fmt::format("{} {} входа", n, word);
}

// How one probe ended: its entry point answered the quick test (result holds the route test's
// verdict, whole once complete), or not (failure says why, empty when there was nothing to try).
struct Outcome {
  bool finished = false;
  bool answered = false;
  bool complete = false;
  std::string failure;
  CheckResult result;
};

// The probes of one stage, shared by the stage and the probe tasks: a probe the stage stopped
// may still be winding down after the stage is over.
struct Probes {
  std::filesystem::path coreExe;
  std::string server;
  RemoteConfig config;
  std::vector<Candidate> cands;  // in ranking order
  PortLease ports;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Outcome> outcomes;
  size_t finished = 0;
  // The own cores of the probes that the shared core does not carry, and how many are being
  // started: the stage stops them all, none left behind once it is over.
  std::vector<std::shared_ptr<singInstance>> own;
  size_t starting = 0;
  bool stopped = false;

  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  // False when the stage has stopped the probes: no core is to be started then.
  bool beginStart() {
    std::lock_guard lock(mu);
    if (!stopped) ++starting;
    return !stopped;
  }
  // core: the one started, if any. False when the stage has stopped the probes meanwhile.
  bool endStart(const std::shared_ptr<singInstance>& core) {
    bool going = false;
    {
      std::lock_guard lock(mu);
      if (core) own.push_back(core);
      --starting;
      going = !stopped;
    }
    changed.notify_all();
    return going;
  }
  void finish(size_t i, Outcome outcome) {
    {
      std::lock_guard lock(mu);
      outcome.finished = true;
      outcome.complete = !outcome.answered;
      outcomes[i] = std::move(outcome);
      ++finished;
    }
    changed.notify_all();
  }
  // The whole route test of a probe whose verdict is in (none: it broke off, the verdict stands).
  void complete(size_t i, std::optional<CheckResult> whole) {
    {
      std::lock_guard lock(mu);
      if (whole) outcomes[i].result = std::move(*whole);
      outcomes[i].complete = true;
    }
    changed.notify_all();
  }
};

Outcome failed(std::string failure) {
  Outcome o;
  o.failure = std::move(failure);
  return o;
}

// One probe, through the shared core on the probe's port, or through a core of its own.
void runProbe(const std::shared_ptr<Probes>& p, size_t i, bool viaShared) {
  const Candidate& cand = p->cands[i];
  // Finished on every way out, so that the stage never waits for a probe that threw.
  struct Unfinished {
    Probes& p;
    size_t i;
    bool done = false;
    ~Unfinished() {
      if (!done) p.finish(i, failed("сбой проверки"));
    }
  } unfinished{*p, i};
  const auto finish = [&](Outcome outcome) {
    unfinished.done = true;
    p->finish(i, std::move(outcome));
  };

  int port = p->ports.ports()[i];
  // The core is stopped before the fresh port it may have moved to is let go.
  PortLease fresh;
  ProbeGuard own;
  if (!viaShared) {
    auto probeConfig = buildProbeConfig(cand, port);
    if (!probeConfig) return finish(failed(probeConfig.error().text));
    if (!p->beginStart()) return;
    Result<CandidateProbe> core = fail("");
    try {
      core = startCandidateProbe(p->coreExe, cand, port, *probeConfig);
    } catch (...) {
      p->endStart(nullptr);
      throw;
    }
    if (!core) {
      if (p->endStart(nullptr)) logf("warp: {}: {}", cand.ID, core.error().text);
      return finish(failed(shortError(core.error().text)));
    }
    own.probe = core->core;
    port = core->port;
    fresh = std::move(core->lease);
    if (!p->endStart(own.probe)) return;
  }
  const auto proxyPort = static_cast<uint16_t>(port);
  if (!quickReach(cand.ID, proxyPort, p->server).first) {
    own.stop();
    if (!p->isStopped()) logf("warp: {} — нет ответа", cand.ID);
    return finish(failed("нет ответа через " + cand.Detail));
  }
  if (p->isStopped()) return;
  // Completed however the test ends, so that the stage never waits for a probe that threw.
  struct Incomplete {
    Probes& p;
    size_t i;
    bool verdict = false, done = false;
    ~Incomplete() {
      if (verdict && !done) p.complete(i, std::nullopt);
    }
  } incomplete{*p, i};
  CheckResult whole = routeResult(cand);
  testRoute(whole, proxyPort, p->server, p->config, [&](const CheckResult& verdict) {
    Outcome answered;
    answered.answered = true;
    answered.result = verdict;
    finish(std::move(answered));
    incomplete.verdict = true;
  });
  own.stop();
  incomplete.done = true;
  p->complete(i, std::move(whole));
}

// Stops what the probes still run: the shared core and their own cores. A probe that finds the
// stage stopped leaves no result and no log line of its own.
void stopProbes(Probes& p, const std::shared_ptr<singInstance>& shared) {
  std::vector<std::shared_ptr<singInstance>> own;
  {
    std::unique_lock lock(p.mu);
    p.stopped = true;
    p.changed.wait(lock, [&] { return p.starting == 0; });
    own = p.own;
  }
  stopProbe(shared);
  for (const auto& core : own) stopProbe(core);
}

// Starts every probe at once, all of them through one core where it can carry them; a probe it
// does not carry gets a core of its own. Returns the shared core (none when there is none).
std::shared_ptr<singInstance> startProbes(const std::shared_ptr<Probes>& p) {
  const size_t n = p->cands.size();
  auto ports = freePorts(static_cast<int>(n));
  if (!ports) {
    // No probe can be made: each is skipped, as a node without a port is.
    for (size_t i = 0; i < n; ++i) p->finish(i, failed(""));
    return nullptr;
  }
  p->ports = std::move(*ports);
  std::vector<bool> carried(n, false);
  ProbeGuard shared;
  if (auto launched = shareProbe(p->coreExe, p->cands, p->ports.ports())) {
    shared.probe = launched->core;
    carried = launched->ready;
  } else {
    logf("warp: общее ядро не запустилось: {}; каждая точка входа проверяется в своём ядре", launched.error().text);
  }
  for (size_t i = 0; i < n; ++i) {
    try {
      spawnTask("warp", [p, i, via = static_cast<bool>(carried[i])] { runProbe(p, i, via); });
    } catch (...) {
      stopProbes(*p, std::exchange(shared.probe, {}));
      throw;
    }
  }
  return std::exchange(shared.probe, {});
}

}  // namespace

void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config) {
  // The stage's words and its share of a run's progress bar, as when it ran after the nodes.
  class Alone : public StageReport {
   public:
    void stage(const std::string& what, double fraction) override {
      setStage("Cloudflare WARP: " + what + "…", 0.55 + 0.40 * fraction);
    }
  } alone;
  testWarp(coreExe, account, server, config, alone);
}

void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config, StageReport& report) {
  const std::vector<ep> ranked = rankEndpoints(config.Warp.Endpoints);
  auto p = std::make_shared<Probes>();
  p->coreExe = coreExe;
  p->server = server;
  p->config = config;
  // The probes in ranking order: the ports of each of the three best-ranked addresses in turn,
  // as many as the budget allows.
  for (size_t a = 0; a < std::min<size_t>(3, ranked.size()); ++a)
    for (const int64_t port : config.Warp.Ports)
      if (std::ssize(p->cands) < config.Warp.MaxProbes)
        p->cands.push_back(warpRoute(config, account, ranked[a].ip, port));
  const size_t n = p->cands.size();
  if (n == 0) return report.settled();
  p->outcomes.resize(n);

  std::string what = entryPoints(n);
  report.stage(what, 0);
  ProbeGuard shared{startProbes(p)};

  // The verdicts in ranking order, as probing one entry point after another gives them: a probe
  // counts once every probe ranked before it has its verdict, and the probing ends once two
  // routes have passed.
  int passed = 0;
  std::string lastFailure;
  size_t counted = 0;
  std::vector<size_t> answered;  // counted probes that answered, whose whole results follow
  std::unique_lock lock(p->mu);
  for (size_t seen = 0;;) {
    while (counted < n && passed < 2 && p->outcomes[counted].finished) {
      const size_t i = counted++;
      const Outcome outcome = p->outcomes[i];
      lock.unlock();
      if (outcome.answered) {
        answered.push_back(i);
        putCand(outcome.result.Cand);
        if (outcome.result.OK) ++passed;
        report.verdict(std::make_shared<const CheckResult>(outcome.result));
      } else if (!outcome.failure.empty()) {
        lastFailure = outcome.failure;
      }
      lock.lock();
    }
    if (counted == n || passed >= 2) break;
    if (p->finished != seen) {
      seen = p->finished;
      lock.unlock();
      what = entryPoints(n - seen);
      report.stage(what, static_cast<double>(seen) / static_cast<double>(n));
      lock.lock();
    }
    p->changed.wait(lock, [&] { return p->finished != seen; });
  }
  std::vector<std::string> stopped;
  for (size_t i = counted; i < n; ++i)
    if (!p->outcomes[i].finished) stopped.push_back(p->cands[i].ID);
  lock.unlock();
  report.settled();

  // The counted routes' targets go on after their verdicts; each whole result follows as it comes.
  lock.lock();
  for (const size_t i : answered) {
    p->changed.wait(lock, [&] { return p->outcomes[i].complete; });
    const CheckResult whole = p->outcomes[i].result;
    lock.unlock();
    report.result(std::make_shared<const CheckResult>(whole));
    lock.lock();
  }
  lock.unlock();
  stopProbes(*p, std::exchange(shared.probe, {}));
  for (const std::string& id : stopped) logf("warp: {} остановлена: два маршрута выше уже прошли", id);
  report.stage(what, 1);

  if (passed > 0) return;
  // An entry point that answered but failed the full test already speaks for WARP.
  if (!answered.empty()) return;
  report.result(std::make_shared<const CheckResult>(
      routeResult(warpBlockedRoute(config), "WARP заблокирован провайдером (" + lastFailure + ")")));
}

}  // namespace vesk
