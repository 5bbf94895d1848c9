// The route test reads what a bad network does to the game server's answers: the impairment
// relay in front of the stand-in game server holds and drops the queries, and the figures and
// the score follow.
#include <gtest/gtest.h>

#include <thread>

#include "check/choice.h"
#include "check/route.h"
#include "helpers.h"
#include "support/fakes/game_server.h"
#include "support/fakes/impair_relay.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGameServer;
using fakes::ImpairRelay;
using fakes::Impairment;

class RouteQuality : public test::ConfiguredTest {};

TEST_F(RouteQuality, LossSpikesBurstsAndDelayShowInTheFigures) {
  FakeGameServer game;
  struct Case {
    std::string what;
    Impairment impairment;
    double loss;
    double minPing, maxPing;  // the median as the relay holds it, with room for a loaded machine
    double minJitter;
  };
  const std::vector<Case> cases = {
      {"a clean route 30 ms away", {.delay = 30ms}, 0, 30, 60, 0},
      {"15 ms away, every tenth query lost", {.delay = 15ms, .lossEvery = 10}, 10, 15, 45, 0},
      {"15 ms away, every fourth query 80 ms late", {.delay = 15ms, .spikeEvery = 4, .spike = 80ms}, 0, 15, 45, 25},
      {"a burst of two lost in every ten", {.burstEvery = 10, .burstLength = 2}, 20, 0, 30, 0},
  };
  // The cases side by side, each through a relay of its own.
  std::vector<CheckResult> results(cases.size());
  std::vector<std::unique_ptr<ImpairRelay>> relays;
  for (const Case& c : cases)
    relays.push_back(std::make_unique<ImpairRelay>(
        ImpairRelay::Options{.targetPort = game.port(), .impairment = c.impairment}));
  std::vector<std::thread> tests;
  for (size_t i = 0; i < cases.size(); ++i)
    tests.emplace_back([&, i] {
      RemoteConfig config = test::loopbackConfig(relays[i]->port());
      // Within the burst of the server's limit, so that the lost samples' waits stay inside the
      // sampling span however loaded the machine is.
      config.Check.PingSamples = 10;
      results[i].Cand.ID = "route-" + std::to_string(i);
      testRoute(results[i], std::nullopt, "127.0.0.1:" + std::to_string(relays[i]->port()), config);
    });
  for (auto& t : tests) t.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CheckResult& r = results[i];
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Samples, 10);
    EXPECT_DOUBLE_EQ(r.LossPct, c.loss);
    EXPECT_GE(r.PingMs, c.minPing);
    EXPECT_LE(r.PingMs, c.maxPing);
    EXPECT_GE(r.JitterMs, c.minJitter);
    EXPECT_EQ(relays[i]->dropped("127.0.0.1"), static_cast<int>(c.loss / 10));
  }
  // What the choice makes of them: the clean route 30 ms away is worth more than one 15 ms nearer
  // that loses a query in ten, or whose every fourth answer comes 80 ms late.
  EXPECT_LT(routeScore(results[0]), routeScore(results[1]));
  EXPECT_LT(routeScore(results[0]), routeScore(results[2]));
}

}  // namespace
}  // namespace vesk
