// The route a player would pick, through the real core: shadowsocks nodes, each leaving from an
// egress address of its own, and an impairment relay in front of the game server that gives the
// direct route and every node's egress a network of its own. The choice weighs loss and spikes
// against ping, passes a route over after a bad session, and keeps its choice between two routes
// that measure nearly alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "check/choice.h"
#include "check/history.h"
#include "realcore/realcore.h"
#include "support/fakes/impair_relay.h"

namespace vesk {
namespace {

using namespace vesk::test;
using namespace std::chrono_literals;
using fakes::ImpairRelay;
using fakes::Impairment;

class RouteQualityNetwork : public RealCoreTest {
 protected:
  static constexpr const char* kHiddenGame = "203.0.113.11";  // behind the relay at kGameAddress
  static constexpr const char* kNodes = "203.0.113.30";
  // Node i, "ss-i", listens on kNodes port 2000 + i and leaves from 203.0.113.(131 + i).
  static std::string egress(int i) { return fmt::format("203.0.113.{}", 131 + i); }

  void TearDown() override {
    relay.reset();
    RealCoreTest::TearDown();
  }

  // routes: the direct route's impairment, then one per node.
  void startScenario(const Impairment& direct, const std::vector<Impairment>& nodes, int samples) {
    net->addNetAddress(kHiddenGame);
    net->inNet([&] { game = std::make_unique<fakes::FakeGameServer>(fakes::FakeGameServer::Options{.address = kHiddenGame}); });
    std::map<std::string, Impairment> bySource{{TestNetwork::kPlayerAddress, direct}};
    for (size_t i = 0; i < nodes.size(); ++i) bySource[egress(static_cast<int>(i))] = nodes[i];
    net->addNetAddress(kGameAddress);
    net->inNet([&] {
      relay = std::make_unique<ImpairRelay>(ImpairRelay::Options{.listen = kGameAddress, .port = game->port(),
                                                                 .target = kHiddenGame, .targetPort = game->port(),
                                                                 .impairment = {}, .bySource = bySource});
    });

    // One node server; each inbound leaves by its own egress.
    const NodeKeys keys = NodeKeys::make(base());
    const NodeKind ss = keys.kinds(kNodes)[1];
    json inbounds = json::array(), outbounds = json::array(), rules = json::array();
    std::vector<Node> published;
    net->addNetAddress(kNodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
      json in = ss.inbound;
      in["tag"] = fmt::format("in-{}", i);
      in["listen"] = kNodes;
      in["listen_port"] = 2000 + i;
      inbounds.push_back(in);
      net->addNetAddress(egress(static_cast<int>(i)));
      outbounds.push_back({{"type", "direct"}, {"tag", fmt::format("egress-{}", i)},
                           {"inet4_bind_address", egress(static_cast<int>(i))}});
      rules.push_back({{"inbound", json::array({fmt::format("in-{}", i)})}, {"outbound", fmt::format("egress-{}", i)}});
      json out = ss.outbound;
      out["server"] = kNodes;
      out["server_port"] = 2000 + i;
      published.push_back(Node{.ID = fmt::format("ss-{}", i), .Name = fmt::format("Узел {}", i), .Region = "EU",
                               .Kind = "", .Disabled = false, .Outbound = out.dump()});
    }
    startServer("nodes", {{"inbounds", inbounds}, {"outbounds", outbounds},
                          {"route", {{"rules", rules}, {"final", "egress-0"}}}});
    publishWith([&](RemoteConfig& c) {
      c.Check.PingSamples = samples;
      c.Nodes = published;
    });
  }

  // Runs a check to its end and returns it, with its chosen route's id in the trace.
  CheckState check() {
    EXPECT_TRUE(startCheck());
    EXPECT_TRUE(waitUntil([] { return !snapshotCheck().Running; }, 2min));
    const CheckState s = snapshotCheck();
    EXPECT_TRUE(s.Done) << s.Error;
    return s;
  }
  const CheckResult& route(const CheckState& s, const std::string& id) {
    const CheckResult* r = find(s, id);
    if (!r) throw std::runtime_error("no result for " + id);
    return *r;
  }

  std::unique_ptr<ImpairRelay> relay;
};

// The nearest route loses a query in ten, the next has an answer 80 ms late in every four, a
// clean route is 15 ms farther, and the direct route is far. Then a session on the clean route
// goes badly, and the next check passes it over and says why.
TEST_F(RouteQualityNetwork, LossAndSpikesLoseToACleanRouteAndABadSessionPassesItOver) {
  startScenario({.delay = 80ms},
                {{.delay = 5ms, .lossEvery = 10}, {.delay = 5ms, .spikeEvery = 4, .spike = 80ms}, {.delay = 20ms}},
                20);
  const CheckState first = check();
  const CheckResult &lossy = route(first, "ss-0"), &spiky = route(first, "ss-1"), &clean = route(first, "ss-2");
  for (const CheckResult* r : {&lossy, &spiky, &clean, &route(first, "direct")}) {
    EXPECT_TRUE(r->OK) << r->Cand.ID << ": " << r->Error;
    EXPECT_EQ(r->PingMethod, "udp") << r->Cand.ID;
  }
  EXPECT_GT(lossy.LossPct, 0);
  EXPECT_EQ(clean.LossPct, 0);
  EXPECT_LT(lossy.PingMs, clean.PingMs);
  EXPECT_LT(spiky.PingMs, clean.PingMs);
  EXPECT_GT(spiky.JitterMs, clean.JitterMs + 15);
  EXPECT_EQ(first.Best, "ss-2") << log();
  EXPECT_EQ(first.Selected, "ss-2");
  EXPECT_THAT(first.Summary, ::testing::StartsWith("Лучший маршрут: Узел 2 — "));

  // A session as the monitor leaves it: ten minutes of live pings, the first 18 of them each
  // missing one answer of three: 6 % of the queries lost.
  {
    const SessionMemory memory("ss-2");
    for (int i = 0; i < 100; ++i)
      memory.record()->add(6.0 * i, LivePing{.ok = true, .ms = 25, .lossPct = i < 18 ? 100.0 / 3 : 0});
  }
  const auto bad = passedOverRoutes(std::chrono::system_clock::now());
  ASSERT_EQ(bad.count("ss-2"), 1u) << log();
  EXPECT_EQ(bad.at("ss-2"), "в прошлой сессии: потери 6 %");

  const CheckState next = check();
  EXPECT_NE(next.Best, "ss-2");
  EXPECT_THAT(next.Best, ::testing::StartsWith("ss-"));
  const Json shown = toJson(next);
  Json row = Json::object();
  for (const Json& r : shown["results"])
    if (r["id"] == "ss-2") row = r;
  EXPECT_EQ(row["passedOver"], "в прошлой сессии: потери 6 %");
  EXPECT_TRUE(route(next, "ss-2").OK) << "it passed; the choice passes it over";
}

// Two clean routes 6 ms apart, the nearer one changing place every check: the choice leaves the
// route it holds only for one that beat it by more than the keep margin in that check's samples.
TEST_F(RouteQualityNetwork, TheChoiceDoesNotFlapBetweenTwoNearlyEqualRoutes) {
  const Impairment near{.delay = 10ms}, farther{.delay = 16ms};
  startScenario({.delay = 80ms}, {near, farther}, 10);
  std::vector<std::string> chosen;
  bool otherScoredLower = false;
  for (int i = 0; i < 5; ++i) {
    relay->setImpairment(egress(0), i % 2 == 0 ? near : farther);
    relay->setImpairment(egress(1), i % 2 == 0 ? farther : near);
    const CheckState s = check();
    const std::string other = s.Best == "ss-0" ? "ss-1" : "ss-0";
    if (find(s, other) && find(s, s.Best) && routeScore(route(s, other)) < routeScore(route(s, s.Best)))
      otherScoredLower = true;
    // A loaded machine can lose a sample or stretch one, and then a switch is the rule's own
    // answer; what must never happen is a switch that the keep margin should have held.
    if (!chosen.empty() && s.Best != chosen.back() && find(s, chosen.back()))
      EXPECT_GT(routeScore(route(s, chosen.back())) - routeScore(route(s, s.Best)), kKeepMarginMs)
          << "check " << i << " left " << chosen.back() << " for " << s.Best << "\n" << log();
    chosen.push_back(s.Best);
  }
  EXPECT_THAT(chosen.front(), ::testing::StartsWith("ss-"));
  EXPECT_TRUE(otherScoredLower) << "the keep margin held the choice at least once";
}

}  // namespace
}  // namespace vesk
