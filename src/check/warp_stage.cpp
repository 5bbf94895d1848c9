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
#include "check/probeset.h"
#include "check/route.h"
#include "check/routes.h"
#include "check/state.h"
#include "platform/network.h"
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
// verdict, whole once complete), or not (silent: its core carried it, but the game server did
// not answer through it; otherwise it was never tried).
struct Outcome {
  bool finished = false;
  bool answered = false;
  bool complete = false;
  bool silent = false;
  CheckResult result;
};

// The probes of one stage, shared by the stage and the probe tasks: a probe the stage stopped
// may still be winding down after the stage is over.
struct Probes {
  std::string server;
  RemoteConfig config;
  std::shared_ptr<ProbeSet> set;  // none when no port could be had
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Outcome> outcomes;
  size_t finished = 0;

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

Outcome missed(bool silent) {
  Outcome o;
  o.silent = silent;
  return o;
}

void logOwnStartFailure(const Candidate& cand, const Error& error) { logf("warp: {}: {}", cand.ID, error.text); }

// One probe, through the shared core on the probe's port, or through a core of its own.
void runProbe(const std::shared_ptr<Probes>& p, size_t i) {
  ProbeSet& set = *p->set;
  const Candidate& cand = set.routes()[i];
  // Finished on every way out, so that the stage never waits for a probe that threw.
  struct Unfinished {
    Probes& p;
    size_t i;
    bool done = false;
    ~Unfinished() {
      if (!done) p.finish(i, missed(false));
    }
  } unfinished{*p, i};
  const auto finish = [&](Outcome outcome) {
    unfinished.done = true;
    p->finish(i, std::move(outcome));
  };

  auto entry = set.enter(i);
  if (!entry) return finish(missed(false));
  const auto proxyPort = static_cast<uint16_t>(entry->port());
  if (!quickReach(cand.ID, proxyPort, p->server).first) {
    entry->leave();
    if (!set.stopped()) logf("warp: {} — нет ответа", cand.ID);
    return finish(missed(true));
  }
  if (set.stopped()) return;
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
  entry->leave();
  incomplete.done = true;
  p->complete(i, std::move(whole));
}

// Starts every probe at once, all of them through one core where it can carry them; a probe it
// does not carry gets a core of its own.
void startProbes(const std::shared_ptr<Probes>& p, const std::filesystem::path& coreExe,
                 std::vector<Candidate> cands) {
  const size_t n = cands.size();
  auto set = ProbeSet::open(coreExe, std::move(cands), p->config, logOwnStartFailure);
  if (!set) {
    // No probe can be made: each is skipped, as a node without a port is.
    for (size_t i = 0; i < n; ++i) p->finish(i, missed(false));
    return;
  }
  p->set = std::move(*set);
  if (const auto& failure = p->set->sharedFailure())
    logf("warp: общее ядро не запустилось: {}; каждая точка входа проверяется в своём ядре", failure->text);
  for (size_t i = 0; i < n; ++i) {
    try {
      spawnTask("warp", [p, i] { runProbe(p, i); });
    } catch (...) {
      p->set->stop();
      throw;
    }
  }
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
  // The probes in ranking order: the ports of each of the three best-ranked addresses in turn,
  // as many as the budget allows.
  std::vector<Candidate> cands;
  for (size_t a = 0; a < std::min<size_t>(3, ranked.size()); ++a)
    for (const int64_t port : config.Warp.Ports)
      if (std::ssize(cands) < config.Warp.MaxProbes) cands.push_back(warpRoute(config, account, ranked[a].ip, port));
  const size_t n = cands.size();
  if (n == 0) return report.settled();
  auto p = std::make_shared<Probes>();
  p->server = server;
  p->config = config;
  p->outcomes.resize(n);
  std::vector<std::string> ids;
  for (const Candidate& c : cands) ids.push_back(c.ID);

  std::string what = entryPoints(n);
  report.stage(what, 0);
  startProbes(p, coreExe, std::move(cands));
  // However the stage ends, its probe cores end with it.
  struct StopProbes {
    Probes& p;
    ~StopProbes() { stop(); }
    void stop() {
      if (p.set) p.set->stop();
    }
  } stopProbes{*p};

  // The verdicts in ranking order, as probing one entry point after another gives them: a probe
  // counts once every probe ranked before it has its verdict, and the probing ends once two
  // routes have passed.
  int passed = 0;
  bool lastSilent = false;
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
      } else {
        lastSilent = outcome.silent;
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
    if (!p->outcomes[i].finished) stopped.push_back(ids[i]);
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
  stopProbes.stop();
  for (const std::string& id : stopped) logf("warp: {} остановлена: два маршрута выше уже прошли", id);
  report.stage(what, 1);

  if (passed > 0) return;
  // An entry point that answered but failed the full test already speaks for WARP.
  if (!answered.empty()) return;
  // Silence through every entry point may be the network's filter or Cloudflare's own outage:
  // the player is told what happened, not whom to blame, and no address of ours.
  report.result(std::make_shared<const CheckResult>(routeResult(
      warpBlockedRoute(config), lastSilent ? "Cloudflare WARP не ответил ни на одной точке входа — возможно, ваша "
                                             "сеть его не пропускает. Выберите другой маршрут."
                                           : "Cloudflare WARP не удалось проверить: ядро маршрута не запустилось. "
                                             "Выберите другой маршрут.")));
}

}  // namespace vesk
