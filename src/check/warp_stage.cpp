#include "check/warp_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "app/log.h"
#include "check/route.h"
#include "check/routes.h"
#include "check/state.h"
#include "platform/platform.h"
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

}  // namespace

void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config) {
  const std::vector<ep> ranked = rankEndpoints(config.Warp.Endpoints);
  const int64_t maxProbes = config.Warp.MaxProbes;
  int64_t probes = 0;
  int passed = 0;
  std::string lastFailure;

  const size_t addresses = std::min<size_t>(3, ranked.size());
  // One local port per probe the stage can make, taken at once and held until it ends.
  const auto planned = std::min<int64_t>(maxProbes, static_cast<int64_t>(addresses * config.Warp.Ports.size()));
  const auto localPorts = freePorts(static_cast<int>(std::max<int64_t>(planned, 0)));

  auto probe = [&](const std::string& ip, int64_t port) {
    ++probes;
    setStage(fmt::format("Cloudflare WARP: {}:{}…", ip, port),
             0.55 + 0.40 * static_cast<double>(probes) / static_cast<double>(maxProbes));
    const Candidate cand = warpRoute(config, account, ip, port);
    CheckResult result = routeResult(cand);
    if (!localPorts) return;
    const int localPort = localPorts->ports()[static_cast<size_t>(probes - 1)];
    auto probeConfig = buildProbeConfig(cand, localPort);
    if (!probeConfig) {
      lastFailure = probeConfig.error().text;
      return;
    }
    auto core = startCandidateProbe(coreExe, cand, localPort, *probeConfig);
    if (!core) {
      lastFailure = shortError(core.error().text);
      logf("warp: {}: {}", cand.ID, core.error().text);
      return;
    }
    // Stopped on every way out, a throwing step included.
    ProbeGuard guard{core->core};
    const auto proxyPort = static_cast<uint16_t>(core->port);
    if (!quickReach(proxyPort, server).first) {
      guard.stop();
      lastFailure = "нет ответа через " + cand.Detail;
      logf("warp: {} — нет ответа", cand.ID);
      return;
    }
    testRoute(result, proxyPort, server, config);
    guard.stop();
    putCand(cand);
    const bool ok = result.OK;
    addResult(std::make_shared<const CheckResult>(std::move(result)));
    if (ok) ++passed;
  };

  for (size_t i = 0; i < addresses; ++i) {
    for (const int64_t port : config.Warp.Ports) {
      if (probes >= maxProbes || passed >= 2) break;
      probe(ranked[i].ip, port);
    }
  }

  if (passed > 0 || probes == 0) return;
  // An entry point that answered but failed the full test already speaks for WARP.
  bool answered = false;
  withCheckState([&](CheckState& s) {
    if (s.Results)
      answered = std::ranges::any_of(*s.Results, [](const ResultPtr& r) { return r->Cand.Kind == "warp"; });
  });
  if (answered) return;
  addResult(std::make_shared<const CheckResult>(
      routeResult(warpBlockedRoute(config), "WARP заблокирован провайдером (" + lastFailure + ")")));
}

}  // namespace vesk
