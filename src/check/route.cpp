#include "check/route.h"

#include <fmt/format.h>

#include <functional>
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

void testRoute(CheckResult& result, std::optional<uint16_t> proxyPort, const std::string& server,
               const RemoteConfig& config) {
  const std::chrono::milliseconds configured(config.Check.TimeoutMs);
  std::chrono::milliseconds targetTimeout = configured;
  if (proxyPort && targetTimeout < kProxyTargetMinimum) targetTimeout = kProxyTargetMinimum;
  const int samples = static_cast<int>(std::max<int64_t>(1, config.Check.PingSamples));
  const auto& targets = config.Check.Targets;

  // Each part writes only its own variables; they are read after the wait.
  UdpSamples udp;
  double median = 0, jitter = 0;
  std::pair<bool, double> http{false, 0};
  std::vector<TargetResult> slots(targets.size());
  std::vector<std::function<void()>> parts;
  parts.emplace_back([&] {
    udp = udpGetinfoSamples(proxyPort, server, samples, kSampleTimeout);
    if (udp.ok) std::tie(median, jitter) = stats(udp.samples);
  });
  parts.emplace_back([&] { http = httpPing(proxyPort, "http://" + server + "/info.json", configured); });
  for (size_t i = 0; i < targets.size(); ++i)
    parts.emplace_back([&, i] { slots[i] = probeTarget(proxyPort, targets[i], config, targetTimeout); });
  runTogether("check", parts);

  result.Targets = std::move(slots);
  result.UDP = udp.ok;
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

  logf("check: {:<20} ok={} ping={} ({}) udp={} loss={}% err={} warn={}", result.Cand.ID, result.OK,
       fixed0(result.PingMs), result.PingMethod, result.UDP, fixed0(result.LossPct), result.Error, result.Warn);
  for (const auto& t : *result.Targets)
    if (!t.OK)
      logf("check:   {:<20} {:<10} {:<26} {} (HTTP {}, {}ms)", result.Cand.ID, t.Group, t.Name, t.Err, t.Status,
           fixed0(t.Ms));
}

std::pair<bool, double> quickReach(std::optional<uint16_t> proxyPort, const std::string& server) {
  auto [ok, ms, loss] = udpGetinfo(proxyPort, server, 2, kSampleTimeout);
  (void)loss;
  if (ok) return {true, ms};
  auto client = routeHTTPClient(proxyPort, 3500ms);
  HttpRequest req;
  req.url = "http://" + server + "/info.json";
  req.maxBody = 0;  // the answer itself is enough; its body is not read
  req.headIsAnswer = true;
  auto start = Clock::now();
  if (!client->send(req)) return {false, 0};
  return {true, static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())};
}

}  // namespace vesk
