#include "check/history.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "check/run.h"
#include "helpers.h"
#include "platform/files.h"
#include "support/fakes/game_server.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::makeResult;
using test::slurp;
using test::spit;

SessionSummary session(double lossPct, double jitterMs, int outages, int pings) {
  SessionSummary s;
  s.Route = "node-0";
  s.PingMs = 40;
  s.JitterMs = jitterMs;
  s.LossPct = lossPct;
  s.Outages = outages;
  s.Pings = pings;
  return s;
}

TEST(SessionMemory, ABadSessionIsAnOutageOrLossOrSpikesWellAboveTheCheck) {
  const RouteFigures clean{.ID = "node-0", .Name = "", .PingMs = 35, .JitterMs = 3, .LossPct = 0};
  const RouteFigures lossy{.ID = "node-0", .Name = "", .PingMs = 35, .JitterMs = 3, .LossPct = 5};
  struct Case {
    std::string what;
    SessionSummary s;
    std::optional<RouteFigures> check;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a clean session", session(0, 4, 0, 100), clean, ""},
      {"loss well above the check", session(6, 4, 0, 100), clean, "потери 6 %"},
      {"loss as the check measured it", session(6, 4, 0, 100), lossy, ""},
      {"loss just below the step", session(4.9, 4, 0, 100), clean, ""},
      {"spikes well above the check", session(0, 30, 0, 100), clean, "скачки пинга 30 мс"},
      {"spikes a little above the check", session(0, 15, 0, 100), clean, ""},
      {"one outage", session(0, 4, 1, 100), clean, "обрыв связи"},
      {"outages, loss and spikes", session(10, 40, 2, 100), clean,
       "обрывы связи (2), потери 10 %, скачки пинга 40 мс"},
      {"too short to judge its loss", session(30, 40, 0, 9), clean, ""},
      {"an outage counts however short", session(30, 40, 1, 4), clean, "обрыв связи"},
      {"no check to compare with", session(6, 4, 0, 100), std::nullopt, "потери 6 %"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    c.s.Check = c.check;
    EXPECT_EQ(badSession(c.s), c.why);
  }
}

TEST(SessionMemory, TheRecordCountsEveryLiveSampleAndOutagesOfThreeLostPings) {
  SessionRecord record;
  const LivePing ok{.ok = true, .ms = 40, .lossPct = 0};
  const LivePing lost{.ok = false, .ms = 0, .lossPct = 100};
  const std::vector<LivePing> series = {ok,   LivePing{.ok = true, .ms = 50, .lossPct = 100.0 / 3}, lost, lost, ok,
                                       lost, lost, lost, lost, ok, LivePing{.ok = true, .ms = 60, .lossPct = 0}};
  // They end out of order; the record goes by their start.
  for (size_t i = series.size(); i-- > 0;) record.add(6.0 * static_cast<double>(i), series[i]);
  const SessionSummary s = record.summary("node-0", 66);
  EXPECT_EQ(s.Route, "node-0");
  EXPECT_EQ(s.Pings, 11);
  EXPECT_EQ(s.Outages, 1) << "two lost in a row are no outage, four are one";
  EXPECT_NEAR(s.LossPct, (100.0 / 3 + 6 * 100) / 11, 1e-9);
  EXPECT_EQ(s.PingMs, 40);
  EXPECT_EQ(s.Seconds, 66);
}

class SessionHistory : public test::ConfiguredTest {};

// A bad session keeps its route out of the automatic choice for 24 hours, across launcher runs
// (the file), and the next session on the route, if good, lets it back at once.
TEST_F(SessionHistory, ABadSessionPassesItsRouteOverForADay) {
  addResult(makeResult("direct", RouteKind::Direct, true, 60, "Напрямую"));
  addResult(makeResult("node-0", RouteKind::Node, true, 35, "Узел 0"));
  addResult(makeResult("node-1", RouteKind::Node, true, 45, "Узел 1"));
  const auto t = std::chrono::system_clock::now();
  rememberSession(session(6, 4, 0, 100), t);

  EXPECT_EQ(passedOverRoutes(t + 1h), (std::map<std::string, std::string>{{"node-0", "в прошлой сессии: потери 6 %"}}));
  EXPECT_TRUE(passedOverRoutes(t + 24h).empty());
  EXPECT_NE(log().find("session: итог node-0: пинг 40 мс, скачки 4 мс, потери 6%, обрывов 0, 0 с — плохая сессия: потери 6 %"),
            std::string::npos)
      << log();

  // The session card's figures: the route played as the check measured it, direct and the
  // runner-up beside it.
  const auto last = lastSession();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->RouteName, "Узел 0");
  ASSERT_TRUE(last->Check && last->Direct && last->RunnerUp);
  EXPECT_EQ(last->Check->PingMs, 35);
  EXPECT_EQ(last->Direct->ID, "direct");
  EXPECT_EQ(last->RunnerUp->ID, "node-1");
  const Json shown = toJson(snapshotCheck())["lastSession"];
  EXPECT_EQ(shown["route"], "node-0");
  EXPECT_EQ(shown["lossPct"], 6.0);
  EXPECT_EQ(shown["runnerUp"]["pingMs"], 45.0);

  const std::string kept = slurp(dataDir() / "sessions.json");
  rememberSession(session(0, 4, 0, 100), t + 3h);
  EXPECT_TRUE(passedOverRoutes(t + 4h).empty());

  // Another launcher run, in a data folder of its own, reads the file; one it cannot read is an
  // empty memory.
  test::DataDir other;
  spit(dataDir() / "sessions.json", kept);
  EXPECT_EQ(passedOverRoutes(t + 2h).size(), 1u);
  test::DataDir broken;
  spit(dataDir() / "sessions.json", "{не json");
  EXPECT_TRUE(passedOverRoutes(t + 2h).empty());
  // A value of the wrong kind costs only itself: the rest of the session still counts.
  test::DataDir odd;
  Json oddly = Json::parse(kept);
  for (auto& [id, route] : oddly["routes"].items()) route["pingMs"] = "быстро";
  spit(dataDir() / "sessions.json", oddly.dump());
  EXPECT_EQ(passedOverRoutes(t + 2h).size(), 1u);
}

// Through a whole run: a passed-over route is left out, its row says why, and it still wins when
// nothing else passed.
TEST_F(SessionHistory, TheCheckPassesOverTheRouteAndSaysWhy) {
  fakes::FakeGameServer game;
  publishConfig(test::loopbackConfig(game.port()), "test");
  rememberSession([] {
    SessionSummary s = session(0, 4, 1, 3);
    s.Route = "direct";
    return s;
  }(), std::chrono::system_clock::now());
  ASSERT_TRUE(startCheck());
  ASSERT_TRUE(test::waitUntil([] { return snapshotCheck().Done; }, 30s));
  const CheckState s = snapshotCheck();
  EXPECT_EQ(s.Best, "direct") << "nothing else passed";
  EXPECT_EQ(s.PassedOver.at("direct"), "в прошлой сессии: обрыв связи");
  const Json row = toJson(s)["results"][0];
  EXPECT_EQ(row["id"], "direct");
  EXPECT_EQ(row["passedOver"], "в прошлой сессии: обрыв связи");
  EXPECT_EQ(row["samples"], 3);
  EXPECT_NE(log().find("check: direct в стороне: в прошлой сессии: обрыв связи"), std::string::npos);
}

}  // namespace
}  // namespace vesk
