#include "check/route.h"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/log.h"
#include "check/gamequery.h"
#include "check/probe.h"
#include "util/task.h"
#include "util/timefmt.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSampleTimeout = 1500ms;
// A probe core resolves names and opens connections itself, which takes longer.
constexpr auto kProxyTargetMinimum = 12s;

}  // namespace

std::string serverEndpoint(const RemoteConfig& config) {
  const std::string& address = config.Server.Address;
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, config.Server.Port);
  return fmt::format("{}:{}", address, config.Server.Port);
}

namespace {

// What the parts of one route test found. Each part writes only its own fields, then marks itself
// done under the lock; a field is read only once its part is done.
struct RouteParts {
  UdpSamples udp;
  double median = 0, jitter = 0;
  std::pair<bool, double> http{false, 0};
  std::vector<TargetResult> slots;

  std::mutex mu;
  bool udpDone = false, httpDone = false, verdictGiven = false;
  std::vector<bool> targetDone;

  // Under mu: the game server's parts are in. A route the game server answered waits for its
  // required targets, whose failures make its warning; a route it did not answer has failed
  // whatever they say.
  bool verdictReady(const std::vector<CheckTarget>& targets) const {
    if (!udpDone || (!udp.ok && !httpDone)) return false;
    if (!udp.ok && !http.first) return true;
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i].Required && !targetDone[i]) return false;
    return true;
  }

  // Under mu, with the verdict ready: the result as far as it is known, a target still under way
  // marked Running.
  void judge(CheckResult& result, const std::vector<CheckTarget>& targets) const {
    std::vector<TargetResult> known(targets.size());
    for (size_t i = 0; i < targets.size(); ++i)
      known[i] = targetDone[i] ? slots[i]
                               : TargetResult{.Name = targets[i].Name, .Group = targets[i].Group, .OK = false,
                                              .Required = targets[i].Required, .Ms = 0, .Status = 0, .Err = "",
                                              .Running = true};
    result.Targets = std::move(known);
    result.UDP = udp.ok;
    result.Samples = udp.taken;
    if (udp.ok) {
      result.PingMs = median;
      result.JitterMs = jitter;
      result.LossPct = udp.lossPct;
      result.PingMethod = "udp";
    } else if (http.first) {
      result.PingMs = http.second;
      result.PingMethod = "http";
    }
    std::string failedRequired;
    for (const auto& t : *result.Targets)
      if (t.Required && !t.OK) failedRequired += (failedRequired.empty() ? "" : ", ") + t.Name;
    if (udp.ok || http.first) {
      result.OK = true;
      if (!failedRequired.empty())
        result.Warn = "Rockstar/Cfx напрямую не ответили (в игре пойдут через узел): " + failedRequired;
    } else {
      result.Error = "Игровой сервер недоступен";
    }
  }
};

}  // namespace

void testRoute(CheckResult& result, std::optional<uint16_t> proxyPort, const std::string& server,
               const RemoteConfig& config, const VerdictFn& onVerdict) {
  const std::chrono::milliseconds configured(config.Check.TimeoutMs);
  std::chrono::milliseconds targetTimeout = configured;
  if (proxyPort && targetTimeout < kProxyTargetMinimum) targetTimeout = kProxyTargetMinimum;
  const int samples = static_cast<int>(std::max<int64_t>(1, config.Check.PingSamples));
  const auto& targets = config.Check.Targets;

  RouteParts p;
  p.slots.resize(targets.size());
  p.targetDone.resize(targets.size(), false);
  // Marks a part done however it ends, and gives the verdict once the parts it needs are in; the
  // verdict is handed on outside the lock.
  const auto finished = [&](const std::function<void()>& markDone) {
    std::optional<CheckResult> verdict;
    {
      std::lock_guard lock(p.mu);
      markDone();
      if (!p.verdictGiven && p.verdictReady(targets)) {
        p.verdictGiven = true;
        if (onVerdict) {
          verdict.emplace(result);
          p.judge(*verdict, targets);
        }
      }
    }
    if (!verdict) return;
    try {
      onVerdict(*verdict);
    } catch (const std::exception& e) {
      // The whole result still reaches the caller when the test returns.
      logf("check: {}: {}", result.Cand.ID, e.what());
    }
  };
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  };
  std::vector<std::function<void()>> parts;
  parts.emplace_back([&] {
    OnExit done{[&] { finished([&] { p.udpDone = true; }); }};
    p.udp = udpGetinfoSamples(result.Cand.ID, proxyPort, server, samples, kSampleTimeout);
    if (p.udp.ok) std::tie(p.median, p.jitter) = stats(p.udp.samples);
  });
  parts.emplace_back([&] {
    OnExit done{[&] { finished([&] { p.httpDone = true; }); }};
    p.http = httpPing(proxyPort, "http://" + server + "/info.json", configured);
  });
  for (size_t i = 0; i < targets.size(); ++i)
    parts.emplace_back([&, i] {
      OnExit done{[&, i] { finished([&, i] { p.targetDone[i] = true; }); }};
      p.slots[i] = probeTarget(proxyPort, targets[i], config, targetTimeout);
    });
  runTogether("check", parts);

  p.judge(result, targets);
  logf("check: {:<20} ok={} ping={} ({}) udp={} loss={}% err={} warn={}", result.Cand.ID, result.OK,
       fixed0(result.PingMs), result.PingMethod, result.UDP, fixed0(result.LossPct), result.Error, result.Warn);
  for (const auto& t : *result.Targets)
    if (!t.OK)
      logf("check:   {:<20} {:<10} {:<26} {} (HTTP {}, {}ms)", result.Cand.ID, t.Group, t.Name, t.Err, t.Status,
           fixed0(t.Ms));
}

std::pair<bool, double> quickReach(const std::string& source, std::optional<uint16_t> proxyPort,
                                   const std::string& server) {
  // The UDP query and the info page run side by side and the first answer decides, so a silent
  // entry point costs the longer of the two, not their sum. A part still under way then finishes
  // on its own; it holds only what it shares here.
  struct Quick {
    std::mutex mu;
    std::condition_variable changed;
    int pending = 2;
    std::optional<double> answer;
    void finish(std::optional<double> ms) {
      {
        std::lock_guard lock(mu);
        --pending;
        if (ms && !answer) answer = ms;
      }
      changed.notify_all();
    }
  };
  auto q = std::make_shared<Quick>();
  const auto run = [&q](std::function<std::optional<double>()> part) {
    spawnTask("check", [q, part = std::move(part)] {
      std::optional<double> ms;
      struct Finish {
        Quick& q;
        std::optional<double>& ms;
        ~Finish() { q.finish(ms); }
      } finish{*q, ms};
      ms = part();
    });
  };
  run([source, proxyPort, server]() -> std::optional<double> {
    const auto [ok, median, loss] = udpGetinfo(source, proxyPort, server, 2, kSampleTimeout);
    (void)loss;
    if (ok) return median;
    return std::nullopt;
  });
  try {
    run([proxyPort, server]() -> std::optional<double> {
      auto client = routeHTTPClient(proxyPort, 3500ms);
      HttpRequest req;
      req.url = "http://" + server + "/info.json";
      req.maxBody = 0;  // the answer itself is enough; its body is not read
      req.headIsAnswer = true;
      const auto start = Clock::now();
      if (!client->send(req)) return std::nullopt;
      return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    });
  } catch (...) {
    q->finish(std::nullopt);
    throw;
  }
  std::unique_lock lock(q->mu);
  q->changed.wait(lock, [&] { return q->answer || q->pending == 0; });
  if (q->answer) return {true, *q->answer};
  return {false, 0};
}

}  // namespace vesk
