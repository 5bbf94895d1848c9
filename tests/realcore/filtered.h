#pragma once
// A player's network that filters the game, with the real core: the game server drops the
// player's own address, one platform target never answers on any route, WARP's entry points are
// silent, and real shadowsocks nodes carry the game server. Or a friendly network, where the game
// server answers the player directly, every target answers and WARP is off. Shared by the test of
// the early choice and its benchmarks.
#include <sys/socket.h>

#include <fmt/format.h>

#include <set>

#include "platform/files.h"
#include "realcore/realcore.h"
#include "support/fakes/sockets.h"
#include "support/testenv.h"

namespace vesk::test {

class FilteredNetwork : public RealCoreTest {
 protected:
  static constexpr const char* kNodes = "203.0.113.30";
  static constexpr const char* kNodesEgress = "203.0.113.130";
  static constexpr const char* kSilentTarget = "203.0.113.81";
  static constexpr const char* kWarpEntry = "203.0.113.90";

  void SetUp() override {
    RealCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // WARP needs the core with WireGuard, which carries the nodes as well.
    setenv("VESK_SINGBOX", wireGuardCore().c_str(), 1);
  }

  // nodes: shadowsocks nodes, all on one node server, node i on port 2000 + i.
  void startScenario(bool filtered, int nodes) {
    net->addNetAddress(kGameAddress);
    const std::set<std::string> ignored =
        filtered ? std::set<std::string>{TestNetwork::kPlayerAddress} : std::set<std::string>{};
    net->inNet([&] {
      game = std::make_unique<fakes::FakeGameServer>(
          fakes::FakeGameServer::Options{.address = kGameAddress, .ignored = ignored});
    });
    // It takes connections and never reads them.
    net->addNetAddress(kSilentTarget);
    net->inNet([&] {
      silent_ = fakes::detail::bindAddress(SOCK_STREAM, kSilentTarget, 443);
      ::listen(silent_.get(), 64);
    });

    const NodeKeys keys = NodeKeys::make(base());
    const NodeKind ss = keys.kinds(kNodes)[1];
    json inbounds = json::array();
    std::vector<Node> published;
    for (int i = 0; i < nodes; ++i) {
      json in = ss.inbound;
      in["tag"] = fmt::format("in-{}", i);
      in["listen"] = kNodes;
      in["listen_port"] = 2000 + i;
      inbounds.push_back(in);
      json out = ss.outbound;
      out["server"] = kNodes;
      out["server_port"] = 2000 + i;
      published.push_back(Node{.ID = fmt::format("ss-{}", i), .Name = fmt::format("Узел {}", i), .Region = "EU",
                               .Kind = "", .Disabled = false, .Outbound = out.dump()});
    }
    net->addNetAddress(kNodes);
    net->addNetAddress(kNodesEgress);
    startServer("nodes", {{"inbounds", inbounds},
                          {"outbounds", json::array({{{"type", "direct"}, {"tag", "egress"},
                                                      {"inet4_bind_address", kNodesEgress}}})},
                          {"route", {{"final", "egress"}}}});

    // A registered account whose entry point is there but has no peer on any port.
    net->addNetAddress(kWarpEntry);
    const WgKeys launcher = WgKeys::make(), peer = WgKeys::make();
    spit(dataDir() / "warp.json", json{{"private_key", launcher.privateKey},
                                       {"peer_public_key", peer.publicKey},
                                       {"address_v4", "172.16.0.2"},
                                       {"address_v6", ""},
                                       {"reserved", {1, 2, 3}},
                                       {"id", "dev-1"},
                                       {"token", "t"},
                                       {"created", ""}}
                                      .dump());

    publishWith([&](RemoteConfig& c) {
      const RemoteConfig builtin = *parseConfig(nullptr);
      c.Check.PingSamples = builtin.Check.PingSamples;
      c.Check.TimeoutMs = builtin.Check.TimeoutMs;
      if (filtered)
        c.Check.Targets.push_back(CheckTarget{.Name = "Rockstar", .Group = "Rockstar",
                                              .URL = fmt::format("http://{}:443/", kSilentTarget), .Required = false});
      c.Nodes = published;
      c.Warp.Enabled = filtered;
      c.Warp.Endpoints = {kWarpEntry};
      c.Warp.Ports = builtin.Warp.Ports;
      c.Warp.MaxProbes = builtin.Warp.MaxProbes;
    });
  }

  // Starts a check and returns the state once it has chosen its route, or once it ended without.
  CheckState startAndWaitForTheChoice() {
    EXPECT_TRUE(startCheck());
    CheckState s;
    waitUntil([&] {
      s = snapshotCheck();
      return s.Chosen || !s.Running;
    }, std::chrono::minutes(2));
    return s;
  }
  CheckState waitForTheEnd() {
    waitUntil([] { return !snapshotCheck().Running; }, std::chrono::minutes(2));
    return snapshotCheck();
  }

 private:
  fakes::detail::Fd silent_;
};

}  // namespace vesk::test
