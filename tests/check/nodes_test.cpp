// The node stage: every node's route tested through probe cores, side by side, and what a broken
// node leaves behind.
#include "check/nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <system_error>

#include "check/warp_stage.h"
#include "singbox/probe.h"
#include "support/corefixture.h"
#include "support/fakes/game_server.h"
#include "support/fixtures.h"
#include "support/fakes/socks5_relay.h"
#include "util/task.h"
#include "warp/warp.h"

namespace vesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace vesk::test;

class NodeTest : public ConfiguredTest {
 protected:
  // The published configuration with no targets and a single UDP sample: a short route test.
  static RemoteConfig shortTests() {
    RemoteConfig config = *cfg();
    config.Check.Targets.clear();
    config.Check.PingSamples = 1;
    return config;
  }
  std::vector<ResultPtr> results() { return snapshotCheck().Results.value_or(std::vector<ResultPtr>{}); }
};

TEST_F(NodeTest, BrokenNodesGetAFailedResult) {
  struct Case {
    Candidate cand;
    std::string error;
  };
  const std::string longName(200, 'N');
  const std::vector<Case> cases = {
      {node("null"), "Ошибка узла: Узел: json: cannot unmarshal null into an object"},
      {node(R"({"type":"socks","fakecore":{"exit":"boom"}})"), "Ошибка узла: ядро завершилось: boom"},
      {node("{", longName), "Ошибка узла: " + longName.substr(0, 160) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    withCheckState([](CheckState& s) { s = CheckState{}; });
    auto port = freePorts(1);
    ASSERT_TRUE(port);
    testOneNode(VESK_FAKECORE, c.cand, port->ports().front(), "127.0.0.1:1", *cfg());
    auto got = results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Cand.ID, "n1");
    EXPECT_FALSE(got[0]->OK);
    EXPECT_FALSE(got[0]->Targets);
    EXPECT_EQ(got[0]->Error, c.error);
  }
  EXPECT_THAT(log(), HasSubstr(" check: n1 не запустился: ядро завершилось: boom\n"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(NodeTest, NodeWhosePortAnotherProgramTookIsMeasuredThroughItsOwnCore) {
  // A working proxy took the node's port between the lease and the core's start: the core exits,
  // starts again on a fresh port, and the node is measured there, never through the outsider.
  fakes::Socks5Relay outsider;
  fakes::FakeGameServer game;
  RemoteConfig config = *cfg();
  config.Server.Address = "127.0.0.1";
  config.Server.Port = game.port();
  config.Check.Targets.clear();
  testOneNode(VESK_FAKECORE, node(R"({"type":"socks"})"), outsider.port(), game.endpoint(), config);
  auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]->OK) << got[0]->Error;
  EXPECT_EQ(outsider.connects() + outsider.associations(), 0);
  EXPECT_THAT(log(), HasSubstr(" check: n1: ядро завершилось: "));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(NodeTest, AllNodesAreTestedAndTheirCoresAreGone) {
  std::vector<Candidate> nodes;
  for (int i = 0; i < 4; ++i) {
    Candidate c = node(i == 0 ? "null" : R"({"type":"socks"})");
    c.ID = fmt::format("node-{}", i);
    nodes.push_back(c);
  }
  fakes::FakeGameServer game;
  RemoteConfig config = *cfg();
  config.Server.Address = "127.0.0.1";
  config.Server.Port = game.port();
  config.Check.Targets.clear();
  testCandidatesTogether(VESK_FAKECORE, nodes, game.endpoint(), config);
  std::set<std::string> ids, passed;
  for (const auto& r : results()) {
    ids.insert(r->Cand.ID);
    if (r->OK) passed.insert(r->Cand.ID);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"node-0", "node-1", "node-2", "node-3"}));
  EXPECT_EQ(passed, (std::set<std::string>{"node-1", "node-2", "node-3"}));
  EXPECT_TRUE(leftovers().empty());
}

// One node the core refuses makes the shared core fail at start; every node is then tested in its
// own core, so the four good ones pass and the bad one carries the core's own words.
TEST_F(NodeTest, OneBrokenNodeAmongFiveSinksOnlyItself) {
  fakes::FakeGameServer game;
  const RemoteConfig config = shortTests();
  std::vector<Candidate> nodes;
  for (int i = 0; i < 5; ++i) {
    nodes.push_back(node(i == 2 ? R"({"type":"socks","x":1})" : R"({"type":"socks"})"));
    nodes.back().ID = fmt::format("node-{}", i);
  }
  testCandidatesTogether(VESK_FAKECORE, nodes, game.endpoint(), config);
  std::map<std::string, ResultPtr> byID;
  for (const auto& r : results()) byID[r->Cand.ID] = r;
  ASSERT_EQ(byID.size(), 5u);
  for (const auto& [id, r] : byID) {
    SCOPED_TRACE(id);
    if (id != "node-2") {
      EXPECT_TRUE(r->OK) << r->Error;
      continue;
    }
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Error, "Ошибка узла: ядро завершилось: FATAL outbounds[1].x: json: unknown field \"x\"");
  }
  EXPECT_THAT(log(), HasSubstr(" check: общее ядро узлов не запустилось: ядро завершилось: "));
  EXPECT_TRUE(leftovers().empty());
}

// A node test that cannot be started: the node tests already running have finished, results
// added and probe cores stopped, before the error reaches the caller.
TEST_F(NodeTest, FailedNodeTestStartWaitsForTheStartedOnes) {
  fakes::FakeGameServer game;
  const RemoteConfig config = shortTests();
  std::vector<Candidate> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(node(R"({"type":"socks"})"));
    nodes.back().ID = fmt::format("node-{}", i);
  }
  // The shared core's output reader and the first node's test start; the second node's does not.
  failTaskStartsForTests(2);
  EXPECT_THROW(testCandidatesTogether(VESK_FAKECORE, nodes, game.endpoint(), config), std::system_error);
  failTaskStartsForTests(-1);
  auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Cand.ID, "node-0");
  EXPECT_TRUE(got[0]->OK) << got[0]->Error;
  EXPECT_TRUE(leftovers().empty());
}

// A WARP stage whose shared core or probe tasks cannot all be started stops what it started
// before the error goes up: no probe core is left and no result added.
TEST_F(NodeTest, WarpProbeCoresAreStoppedWhenAProbeCannotStart) {
  fakes::FakeGameServer game;
  RemoteConfig config = shortTests();
  config.Warp.Endpoints = {"127.0.0.1"};
  config.Warp.Ports = {2408, 2409};
  const std::string key = std::string(43, 'A') + "=";  // the form of a WireGuard key
  WarpAccount account;
  account.PrivateKey = account.PeerPublic = key;
  account.AddressV4 = "172.16.0.2";
  // Task starts on this thread: the ranking's one, the shared core's output reader, then one
  // per probe.
  for (const int allowed : {1, 2, 3}) {
    SCOPED_TRACE(allowed);
    failTaskStartsForTests(allowed);
    EXPECT_THROW(testWarp(VESK_FAKECORE, account, game.endpoint(), config), std::system_error);
    failTaskStartsForTests(-1);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(coresInRunDir(), 0);
  }
  EXPECT_FALSE(snapshotCheck().Results) << "no result for a probe that did not finish";
}

}  // namespace
}  // namespace vesk
