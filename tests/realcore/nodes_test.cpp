// The node check against real node servers of every kind that communities publish, each a real
// sing-box with its own egress address, so the game server sees which node carried a measurement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "realcore/realcore.h"

namespace vesk {
namespace {

using namespace vesk::test;
using ::testing::HasSubstr;

// The node with its outbound object changed by the patch.
Node patched(Node node, const std::string& id, const json& patch) {
  json outbound = json::parse(node.Outbound);
  outbound.merge_patch(patch);
  node.ID = id;
  node.Outbound = outbound.dump();
  return node;
}

class RealNodes : public RealCoreTest {
 protected:
  void SetUp() override {
    RealCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keys = NodeKeys::make(base());
    startGame();
    startDns({{"node.test", address(1)}});
  }

  // Node n listens on 203.0.113.(20+n) and sends from 203.0.113.(120+n).
  static std::string address(int n) { return fmt::format("203.0.113.{}", 20 + n); }
  static std::string egress(int n) { return fmt::format("203.0.113.{}", 120 + n); }
  // Starts node n's server and returns the node as the configuration publishes it, at server.
  Node startNodeServer(int n, const NodeKind& kind) {
    servers[kind.id] = startNode(kind.id, address(n), 443, egress(n), kind.inbound);
    json outbound = kind.outbound;
    outbound["server"] = address(n);
    outbound["server_port"] = 443;
    return Node{.ID = kind.id, .Name = "Узел " + kind.id, .Region = "EU", .Kind = "", .Disabled = false,
                .Outbound = outbound.dump()};
  }

  std::vector<NodeKind> kinds() const { return keys.kinds(address(4)); }

  NodeKeys keys;
  std::map<std::string, pid_t> servers;
};

TEST_F(RealNodes, EveryKindPassesThroughItsOwnNode) {
  std::vector<Node> nodes;
  std::set<std::string> egresses{TestNetwork::kPlayerAddress};  // the direct route's
  int n = 0;
  for (const NodeKind& kind : kinds()) {
    nodes.push_back(startNodeServer(++n, kind));
    egresses.insert(egress(n));
  }
  // The socks node once more, given by its host name, which the probe core resolves outside the
  // route.
  nodes.push_back(patched(nodes.front(), "by-name", {{"server", "node.test"}}));
  publishWith([&](RemoteConfig& c) { c.Nodes = nodes; });

  const CheckState s = runCheckToTheEnd();
  ASSERT_TRUE(s.Done) << s.Stage;
  for (const Node& node : nodes) {
    SCOPED_TRACE(node.ID);
    const CheckResult* r = find(s, node.ID);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->OK) << r->Error << "\n" << log();
    EXPECT_TRUE(r->UDP) << "the game server's UDP query through the node";
    ASSERT_TRUE(r->Targets.has_value());
    for (const TargetResult& t : *r->Targets) EXPECT_TRUE(t.OK) << t.Name << ": " << t.Err;
  }
  // Every measurement arrived from the node it was meant for: a probe that went out through
  // another node, or directly, would show a source missing here or one too many.
  std::set<std::string> seen;
  for (const auto& source : game->udpSources()) seen.insert(source);
  for (const auto& source : game->httpSources()) seen.insert(source);
  EXPECT_EQ(seen, egresses);
}

TEST_F(RealNodes, BrokenNodesFailWithAReadableReason) {
  // All servers run as in the test above; the nodes as published are broken.
  std::map<std::string, Node> good;
  int n = 0;
  for (const NodeKind& kind : kinds()) good[kind.id] = startNodeServer(++n, kind);
  const std::vector<Node> nodes{
      // The node drops what it cannot authenticate.
      patched(good["shadowsocks"], "wrong-password", {{"password", trimSpace(generate({"rand", "16", "--base64"}))}}),
      patched(good["vless"], "wrong-uuid", {{"uuid", trimSpace(generate({"uuid"}))}}),
      // The client pins another certificate than the one the node presents.
      patched(good["vmess"], "bad-certificate", {{"tls", {{"certificate", json::array({TlsPair::make().cert})}}}}),
      patched(good["socks"], "stopped", json::object()),
  };
  net->stop(servers.at("socks"));
  publishWith([&](RemoteConfig& c) { c.Nodes = nodes; });

  const CheckState s = runCheckToTheEnd();
  ASSERT_TRUE(s.Done) << s.Stage;
  for (const Node& node : nodes) {
    SCOPED_TRACE(node.ID);
    const CheckResult* r = find(s, node.ID);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Error, "Игровой сервер недоступен");
    ASSERT_TRUE(r->Targets.has_value());
    ASSERT_EQ(r->Targets->size(), 1u);
    EXPECT_FALSE(r->Targets->front().OK);
    EXPECT_FALSE(r->Targets->front().Err.empty());
  }
  for (const auto& source : game->udpSources()) EXPECT_EQ(source, TestNetwork::kPlayerAddress);
  const CheckResult* direct = find(s, "direct");
  ASSERT_NE(direct, nullptr);
  EXPECT_TRUE(direct->OK);
}

// Twenty socks nodes served by one server process, each inbound sent on from its own egress.
TEST_F(RealNodes, TwentyNodesShareOneCoreAndARefusedNodeOnlyFailsItself) {
  constexpr int kNodes = 20;
  const std::string listen = "203.0.113.40";
  net->addNetAddress(listen);
  json inbounds = json::array(), outbounds = json::array(), rules = json::array();
  std::vector<Node> nodes;
  std::set<std::string> egresses{TestNetwork::kPlayerAddress};
  for (int i = 0; i < kNodes; ++i) {
    const std::string in = fmt::format("in-{}", i), out = fmt::format("out-{}", i), from = fmt::format("203.0.113.{}", 140 + i);
    net->addNetAddress(from);
    egresses.insert(from);
    inbounds.push_back({{"type", "socks"}, {"tag", in}, {"listen", listen}, {"listen_port", 2000 + i}});
    outbounds.push_back({{"type", "direct"}, {"tag", out}, {"inet4_bind_address", from}});
    rules.push_back({{"inbound", json::array({in})}, {"action", "route"}, {"outbound", out}});
    nodes.push_back(Node{.ID = fmt::format("n{}", i), .Name = fmt::format("Узел {}", i), .Region = "EU", .Kind = "",
                         .Disabled = false,
                         .Outbound = json{{"type", "socks"}, {"server", listen}, {"server_port", 2000 + i}}.dump()});
  }
  startServer("twenty", {{"inbounds", inbounds}, {"outbounds", outbounds}, {"route", {{"rules", rules}}}});

  const auto passed = [&](const CheckState& s, const std::string& except) {
    for (const Node& node : nodes) {
      if (node.ID == except) continue;
      const CheckResult* r = find(s, node.ID);
      EXPECT_TRUE(r && r->OK && r->UDP) << node.ID << ": " << (r ? r->Error : "no result");
    }
  };

  publishWith([&](RemoteConfig& c) { c.Nodes = nodes; });
  const CheckState together = runCheckToTheEnd();
  ASSERT_TRUE(together.Done);
  passed(together, "");
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("общее ядро узлов не запустилось")));
  std::set<std::string> seen;
  for (const auto& source : game->udpSources()) seen.insert(source);
  EXPECT_EQ(seen, egresses);

  // A member the real core does not know ends the shared core at decode; every node is then
  // tested in a core of its own.
  nodes[7].Outbound = json{{"type", "socks"}, {"server", listen}, {"server_port", 2007}, {"bogus", 1}}.dump();
  publishWith([&](RemoteConfig& c) { c.Nodes = nodes; });
  const CheckState alone = runCheckToTheEnd();
  ASSERT_TRUE(alone.Done);
  passed(alone, "n7");
  EXPECT_THAT(log(), HasSubstr("общее ядро узлов не запустилось"));
  const CheckResult* refused = find(alone, "n7");
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->OK);
  EXPECT_THAT(refused->Error, ::testing::StartsWith("Ошибка узла: ядро завершилось: "));
  EXPECT_THAT(refused->Error, ::testing::EndsWith("outbounds[1].bogus: json: unknown field \"bogus\""));
}

}  // namespace
}  // namespace vesk
