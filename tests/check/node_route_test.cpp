#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "check/run.h"
#include "check/state.h"
#include "support/corefixture.h"
#include "support/fixtures.h"
#include "support/fakes/game_server.h"
#include "warp/fakewarp.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::test;

class NodeRoute : public CoreTest {
 protected:
  void TearDown() override {
    setWarpApi("");
    CoreTest::TearDown();
  }

  // The game server on loopback, no targets, the given nodes, and WARP only when asked for (one
  // entry point on loopback, registered with the fake API).
  void useNodes(std::vector<Node> nodes, bool warp = false) {
    publish([&](RemoteConfig& c) {
      c.Server.Address = "127.0.0.1";
      c.Server.Port = game.port();
      c.Check.Targets.clear();
      c.Check.PingSamples = 3;
      c.Warp.Enabled = warp;
      c.Warp.Endpoints = {"127.0.0.1"};
      c.Warp.Ports = {2408};
      c.Nodes = std::move(nodes);
    });
  }
  CheckState runToTheEnd() {
    EXPECT_TRUE(startCheck());
    for (int i = 0; i < 600 && !snapshotCheck().Done; ++i) std::this_thread::sleep_for(50ms);
    return snapshotCheck();
  }
  const CheckResult* find(const CheckState& s, const std::string& id) {
    for (const auto& r : s.Results.value_or(std::vector<ResultPtr>{}))
      if (r->Cand.ID == id) return r.get();
    return nullptr;
  }

  fakes::FakeGameServer game;
};

TEST_F(NodeRoute, CheckRunPassesANodeByUdpThroughItsProbeCore) {
  // The node's core adds 40 ms to every datagram, so its ping shows the path it took.
  useNodes({Node{.ID = "",
                 .Name = "Узел Европа",
                 .Region = "EU",
                 .Kind = "",
                 .Disabled = false,
                 .Outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1,"fakecore":{"delay_ms":40}})"},
            Node{.ID = "broken", .Name = "Сломанный", .Region = "", .Kind = "", .Disabled = false, .Outbound = "null"}});
  const CheckState s = runToTheEnd();
  ASSERT_TRUE(s.Done);

  const CheckResult* node = find(s, "node-0");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->OK) << node->Error;
  EXPECT_TRUE(node->UDP);
  EXPECT_EQ(node->PingMethod, "udp");
  EXPECT_GE(node->PingMs, 40);
  EXPECT_EQ(node->Cand.Name, "Узел Европа");
  EXPECT_EQ(node->Cand.Detail, "Сервер Vesk");

  const CheckResult* broken = find(s, "broken");
  ASSERT_NE(broken, nullptr);
  EXPECT_FALSE(broken->OK);
  EXPECT_EQ(broken->Error, "Ошибка узла: Сломанный: json: cannot unmarshal null into an object");

  const CheckResult* direct = find(s, "direct");
  ASSERT_NE(direct, nullptr);
  EXPECT_LT(direct->PingMs, node->PingMs);
  EXPECT_EQ(s.Best, "direct");

  for (const auto& e : fs::directory_iterator(runDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("probe-")) << e.path();
}

TEST_F(NodeRoute, CheckRunTestsDirectNodesAndWarp) {
  FakeWarpApi api;
  setWarpApi(api.base());
  // "by-name" is given by host name: its core resolves that name outside the route.
  useNodes({Node{.ID = "n1",
                 .Name = "Узел",
                 .Region = "",
                 .Kind = "endpoint",
                 .Disabled = false,
                 .Outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1})"},
            Node{.ID = "by-name",
                 .Name = "Узел по имени",
                 .Region = "",
                 .Kind = "",
                 .Disabled = false,
                 .Outbound = R"({"type":"socks","server":"localhost","server_port":1080})"}},
           true);
  const CheckState s = runToTheEnd();
  ASSERT_TRUE(s.Done);
  EXPECT_EQ(s.Error, "");
  for (const std::string id : {"direct", "n1", "by-name", "warp-127.0.0.1-2408"}) {
    const CheckResult* r = find(s, id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_TRUE(r->OK) << id << ": " << r->Error;
  }
  EXPECT_EQ(s.Results->size(), 4u);
  EXPECT_TRUE(getCand("n1")->Endpoint);
  EXPECT_TRUE(fs::exists(dataDir() / "warp.json"));
}

}  // namespace
}  // namespace vesk
