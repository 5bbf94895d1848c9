// Every configuration the launcher writes, as the real core's own `check` judges it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/routes.h"
#include "realcore/realcore.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"

namespace vesk {
namespace {

using namespace vesk::test;

// Builds client configurations for routes and hands them to the sing-box binaries for judgement;
// nothing here starts a server or opens a route. The fixture generates fresh keys with the real
// core and turns them into one candidate per node kind, plus a WARP account. One test feeds these
// through the probe, tunnel and shared-probe builders and checks each result. The other writes a
// node list to disk and runs the release tool on it as a separate process.
class RealConfigs : public ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    // Stops before any key is made, since the generators below run the core found in this folder.
    ASSERT_FALSE(realCoreDir().empty()) << "the real routing core is not built (scripts/core)";
    keys = NodeKeys::make(base());
    const WgKeys launcher = WgKeys::make(), peer = WgKeys::make();
    account = WarpAccount{.PrivateKey = launcher.privateKey, .PeerPublic = peer.publicKey, .AddressV4 = "172.16.0.2",
                          .AddressV6 = "", .Reserved = {1, 2, 3}, .ID = "dev-1", .Token = "t", .Created = ""};
    int i = 0;
    // The address passed here ends up only in the vless inbound, as its handshake server; this
    // loop uses just the outbounds.
    for (const NodeKind& kind : keys.kinds("203.0.113.24")) {
      json outbound = kind.outbound;
      outbound["server"] = "203.0.113.21";
      outbound["server_port"] = 443;
      candidates.push_back(nodeRoute(Node{.ID = kind.id, .Name = kind.id, .Region = "", .Kind = "", .Disabled = false,
                                          .Outbound = outbound.dump()},
                                     static_cast<size_t>(i++)));
    }
  }

  NodeKeys keys;
  WarpAccount account;
  std::vector<Candidate> candidates;  // every node kind
};

TEST_F(RealConfigs, ProbeSharedProbeAndTunnelConfigurationsPassTheRealCheck) {
  const std::vector<std::pair<Candidate, std::filesystem::path>> routes = [&] {
    std::vector<std::pair<Candidate, std::filesystem::path>> all;
    for (const Candidate& c : candidates) all.emplace_back(c, realCore());
    all.emplace_back(warpRoute(*cfg(), account, "203.0.113.162", 2408), wireGuardCore());
    return all;
  }();
  for (const auto& [c, core] : routes) {
    SCOPED_TRACE(c.ID);
    auto probe = buildProbeConfig(c, 20000, *cfg());
    ASSERT_TRUE(probe) << probe.error().text;
    auto probeCheck = checkCoreConfig(core, *probe);
    EXPECT_TRUE(probeCheck) << probeCheck.error().text << "\n" << *probe;

    auto tun = buildTunConfig(c, *cfg(), base() / "core.log", buildRouteAddress(*cfg(), {"192.0.2.0/24"}));
    ASSERT_TRUE(tun) << tun.error().text;
    auto tunCheck = checkCoreConfig(core, *tun);
    EXPECT_TRUE(tunCheck) << tunCheck.error().text << "\n" << *tun;
  }
  std::vector<int> ports;
  for (size_t i = 0; i < candidates.size(); ++i) ports.push_back(20000 + static_cast<int>(i));
  auto shared = buildSharedProbeConfig(candidates, ports, *cfg());
  ASSERT_TRUE(shared) << shared.error().text;
  auto sharedCheck = checkCoreConfig(realCore(), *shared);
  EXPECT_TRUE(sharedCheck) << sharedCheck.error().text << "\n" << *shared;
}

// The release tool runs the real core's check on each node it would publish: a value inside a
// node object that no member list covers (here a key of the wrong length) is named with its place.
TEST_F(RealConfigs, ReleaseToolChecksEachNodeWithTheRealCore) {
  // Index 1 is the shadowsocks kind, whose method takes a 16-byte key.
  json good = keys.kinds("203.0.113.24")[1].outbound;
  good["server"] = "203.0.113.21";
  good["server_port"] = 443;
  json bad = good;
  // Eight Base64 characters with one pad carry 5 bytes, not 16. The copy was made after the server
  // fields were set, so the password is the only difference between the nodes.
  bad["password"] = "c2hvcnQ=";
  spit(base() / "config.json", json{{"nodes", json::array({{{"id", "good"}, {"outbound", good}},
                                                          {{"id", "bad"}, {"outbound", bad}}})}}
                                   .dump());
  const ProgramRun run =
      runProgram(VESK_RELEASE_TOOL, {"check", "-core", realCore().string(), (base() / "config.json").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, ::testing::HasSubstr("config.json: nodes[1].outbound: ядро маршрутизации отклонило узел: "));
  // The good node sits at index 0, so a report that blamed the whole list would fail here.
  EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("nodes[0]")));
}

}  // namespace
}  // namespace vesk
