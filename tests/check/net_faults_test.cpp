// Target probes and the HTTP ping against servers that fail the way blocking and throttling
// networks do. The Windows build runs this same file under Wine (Schannel, Winsock error
// numbers) from tests/wine, so both builds must read each fault alike.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "check/probe.h"
#include "support/fakes/fault_servers.h"

#ifndef _WIN32
#include "support/fakes/http_targets.h"
#include "support/fakes/socks5_relay.h"
#endif

namespace vesk {
namespace {

using namespace std::chrono_literals;
using fakes::FaultServers;
using fakes::kNetFaultCases;
using fakes::NetFault;
using fakes::NetFaultCase;

CheckTarget serverTarget(const std::string& url) { return {.Name = "Игровой сервер", .Group = "Vesk", .URL = url}; }

// Every row at once, probe and ping, through the route (no port: direct).
// The limit leaves a loaded machine, or one under a sanitizer, time to see a fault that comes at
// once; only the stalls run into it.
void expectFaultTable(std::optional<uint16_t> proxyPort) {
  constexpr auto kLimit = 5s;
  FaultServers servers;
  const RemoteConfig config;
  struct Outcome {
    TargetResult probe;
    std::pair<bool, double> ping;
  };
  std::vector<std::future<Outcome>> runs;
  for (const NetFaultCase& c : kNetFaultCases)
    runs.push_back(std::async(std::launch::async, [&, url = servers.url(c.fault)] {
      auto probe = std::async(std::launch::async, [&] { return probeTarget(proxyPort, serverTarget(url), config, kLimit); });
      auto ping = httpPing(proxyPort, url, kLimit);
      return Outcome{probe.get(), ping};
    }));
  for (size_t i = 0; i < kNetFaultCases.size(); ++i) {
    const NetFaultCase& c = kNetFaultCases[i];
    const Outcome o = runs[i].get();
    SCOPED_TRACE(std::string(c.name) + (proxyPort ? " (through the proxy)" : " (direct)"));
    EXPECT_EQ(o.probe.OK, c.reached);
    EXPECT_EQ(o.probe.Status, c.status);
    EXPECT_EQ(o.probe.Err, c.err);
    EXPECT_EQ(o.ping.first, c.reached);
    if (c.fault == NetFault::BodyStalled) {
      // Reached, and timed until the stalled body gave out (the head came at once).
      EXPECT_GE(o.probe.Ms, 4900);
      EXPECT_GE(o.ping.second, 4900);
    }
  }
}

TEST(NetFaults, EachFaultReadsAsTheTableSaysOnTheDirectRoute) { expectFaultTable(std::nullopt); }

#ifndef _WIN32
TEST(NetFaults, EachFaultReadsTheSameThroughAProbeCore) {
  fakes::Socks5Relay relay;
  expectFaultTable(relay.port());
}

// The probe core resolves the name and connects onward inside the SOCKS5 handshake; that may
// take the target's 12 s, not the 8 s that bound the dial to the core itself.
TEST(NetFaults, ASlowOnwardConnectThroughAProbeCoreStillReaches) {
  fakes::FakeHttpTargets http;
  fakes::Socks5Relay relay({.delay = 8500ms});
  const TargetResult r = probeTarget(relay.port(), serverTarget(http.url("/ok")), RemoteConfig{}, 12s);
  EXPECT_TRUE(r.OK) << r.Err;
  EXPECT_EQ(r.Status, 200);
  EXPECT_GE(r.Ms, 8500);
}

TEST(NetFaults, AProbeCoreThatIsGoneIsRefused) {
  const TargetResult r = probeTarget(fakes::FakeHttpTargets::closedPort(), serverTarget("http://127.0.0.1:1/"), RemoteConfig{}, 2s);
  EXPECT_EQ(r.Err, "соединение отклонено");
}
#endif

}  // namespace
}  // namespace vesk
