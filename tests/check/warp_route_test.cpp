#include "check/warp_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

#include "check/state.h"
#include "support/fakes/game_server.h"
#include "warp/fakewarp.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace vesk::test;

// The blocked report when every entry point was reached through its core and stayed silent.
constexpr const char* kSilent =
    "Cloudflare WARP не ответил ни на одной точке входа — возможно, ваша сеть его не пропускает. Выберите другой "
    "маршрут.";

WarpAccount testAccount() {
  return WarpAccount{.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
                     .PeerPublic = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=",
                     .AddressV4 = "172.16.0.2",
                     .AddressV6 = "",
                     .Reserved = {1, 2, 3},
                     .ID = "dev",
                     .Token = "tok",
                     .Created = ""};
}

class WarpRoute : public ConfiguredTest {
 protected:
  std::vector<ResultPtr> results() { return snapshotCheck().Results.value_or(std::vector<ResultPtr>{}); }
  // The "— нет ответа" log lines in order, as "address:port".
  std::vector<std::string> silentProbes() {
    std::vector<std::string> out;
    const std::string text = log();
    const std::regex line(R"( warp: warp-([0-9.]+)-(\d+) — нет ответа\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str() + ":" + (*it)[2].str());
    return out;
  }
  bool probesLeft() {
    for (const auto& e : fs::directory_iterator(runDir()))
      if (e.path().filename().string().starts_with("probe-")) return true;
    return false;
  }
};

// Entry points on the loopback network behind which the game server never answers: every probe
// is silent. All eight are probed together through one core.
TEST_F(WarpRoute, SilentEntryPointsAreReportedBlockedAfterEightProbes) {
  RemoteConfig c = *cfg();
  c.Warp.Endpoints = {"127.0.0.2", "127.0.0.3"};
  testWarp(countingCore(dataDir(), VESK_FAKECORE, false), testAccount(), "127.0.0.1:1", c);

  const auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Cand.ID, "warp");
  EXPECT_EQ(got[0]->Cand.Name, "Cloudflare WARP");
  EXPECT_EQ(got[0]->Cand.Kind, RouteKind::Warp);
  EXPECT_EQ(got[0]->Cand.Detail, "Все точки входа");
  EXPECT_FALSE(got[0]->Targets);
  // What the player reads: neither an address nor a guess at who blocks it.
  EXPECT_EQ(got[0]->Error, kSilent);

  // The six ports of the best-ranked address and the first two of the second.
  const auto probes = silentProbes();
  const auto probesOf = [&](const std::string& ip) {
    return std::ranges::count_if(probes, [&](const std::string& p) { return p.starts_with(ip + ":"); });
  };
  const std::string first = probesOf("127.0.0.2") > probesOf("127.0.0.3") ? "127.0.0.2" : "127.0.0.3";
  const std::string second = first == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
  std::multiset<std::string> expected;
  for (const char* port : {"2408", "500", "1701", "4500", "908", "2371"}) expected.insert(first + ":" + port);
  expected.insert(second + ":2408");
  expected.insert(second + ":500");
  EXPECT_EQ(std::multiset<std::string>(probes.begin(), probes.end()), expected);
  EXPECT_EQ(coreStarts(dataDir()), 1u) << "one core for all eight probes";

  const CheckState state = snapshotCheck();
  EXPECT_THAT(state.Stage, ::testing::MatchesRegex("Cloudflare WARP: [1-8] точ(ка|ки|ек) входа…"));
  EXPECT_DOUBLE_EQ(state.Progress, 0.95);
  EXPECT_FALSE(getCand("warp-" + first + "-2408"));
  EXPECT_FALSE(probesLeft());
}

TEST_F(WarpRoute, NoEntryPointsOrPortsMeanNoWarpResult) {
  for (const bool noPorts : {false, true}) {
    RemoteConfig c = *cfg();
    if (noPorts)
      c.Warp.Ports.clear();
    else
      c.Warp.Endpoints.clear();
    testWarp(VESK_FAKECORE, testAccount(), "127.0.0.1:1", c);
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(snapshotCheck().Stage, "");
  }
}

TEST_F(WarpRoute, CoreStartFailuresFeedTheBlockedReport) {
  RemoteConfig c = *cfg();
  c.Warp.Endpoints = {"127.0.0.2", "127.0.0.3"};
  c.Warp.MaxProbes = 3;
  const fs::path missing = dataDir() / "no-such-core";
  testWarp(missing, testAccount(), "127.0.0.1:1", c);

  const auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Error, "Cloudflare WARP не удалось проверить: ядро маршрута не запустилось. Выберите другой маршрут.");
  EXPECT_THAT(log(), ::testing::ContainsRegex(R"( warp: warp-127\.0\.0\.[23]-500: .*no-such-core)"));
  EXPECT_FALSE(probesLeft());
}

// Entry points on the loopback network, which the stand-in core carries, and the game server.
RemoteConfig loopbackWarp(const fakes::FakeGameServer& game, int64_t maxProbes) {
  RemoteConfig c = *cfg();
  c.Server.Address = "127.0.0.1";
  c.Server.Port = game.port();
  c.Check.Targets.clear();
  c.Check.PingSamples = 1;
  c.Warp.Endpoints = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  c.Warp.Ports = {1111, 2222};
  c.Warp.MaxProbes = maxProbes;
  return c;
}

// Every entry point passes: the result is what probing them one after another gives, the two
// ports of the best-ranked address in ranking order, whichever probe finished first; the entry
// points ranked after them are no candidates, whether they finished first or were stopped.
void expectTheTwoBestRanked(const RemoteConfig& c) {
  // In the order they were added (a snapshot sorts them by ping).
  std::vector<ResultPtr> got;
  withCheckState([&](CheckState& s) { got = s.Results.value_or(std::vector<ResultPtr>{}); });
  ASSERT_EQ(got.size(), 2u);
  const std::string ip = got[0]->Cand.Detail.substr(0, got[0]->Cand.Detail.find(':'));
  EXPECT_EQ(got[0]->Cand.ID, fmt::format("warp-{}-{}", ip, c.Warp.Ports[0]));
  EXPECT_EQ(got[1]->Cand.ID, fmt::format("warp-{}-{}", ip, c.Warp.Ports[1]));
  for (const auto& r : got) {
    EXPECT_TRUE(r->OK) << r->Error;
    EXPECT_EQ(r->Cand.Name, "Cloudflare WARP");
    EXPECT_EQ(r->Cand.Region, "CF");
    auto cand = getCand(r->Cand.ID);
    ASSERT_TRUE(cand);
    EXPECT_TRUE(cand->Endpoint);
    EXPECT_EQ(cand->Kind, RouteKind::Warp);
    EXPECT_THAT(cand->Outbound, HasSubstr(R"("tag":"warp")"));
  }
  for (const std::string& other : c.Warp.Endpoints)
    for (const int64_t port : c.Warp.Ports)
      if (other != ip) EXPECT_FALSE(getCand(fmt::format("warp-{}-{}", other, port)));
  EXPECT_DOUBLE_EQ(snapshotCheck().Progress, 0.95);
}

TEST_F(WarpRoute, TwoPassedEntryPointsEndTheProbing) {
  fakes::FakeGameServer game;
  const RemoteConfig c = loopbackWarp(game, 8);
  testWarp(countingCore(dataDir(), VESK_FAKECORE, false), testAccount(), game.endpoint(), c);
  expectTheTwoBestRanked(c);
  EXPECT_EQ(coreStarts(dataDir()), 1u) << "one core for all six probes";
  EXPECT_FALSE(probesLeft());
}

TEST_F(WarpRoute, ProbesFallBackToACoreEachWhenTheSharedOneCannotStart) {
  fakes::FakeGameServer game;
  RemoteConfig c = loopbackWarp(game, 8);
  c.Warp.Ports = {3333, 4444};
  testWarp(countingCore(dataDir(), VESK_FAKECORE, true), testAccount(), game.endpoint(), c);
  expectTheTwoBestRanked(c);
  EXPECT_THAT(log(), HasSubstr(" warp: общее ядро не запустилось: ядро завершилось: FATAL no room for more routes; "
                               "каждая точка входа проверяется в своём ядре\n"));
  // The refused shared core, then one per probe (a probe stopped before its start needs none).
  EXPECT_GE(coreStarts(dataDir()), 3u);
  EXPECT_LE(coreStarts(dataDir()), 7u);
  EXPECT_FALSE(probesLeft());
}

TEST_F(WarpRoute, AnsweringEntryPointThatFailsTheFullTestIsShownInsteadOfBlocked) {
  // The two datagrams of the quick test are answered, the full test's one is not, and the info
  // page is closed: the entry point answers, then fails.
  fakes::FakeGameServer game({.udp = true, .http = false});
  game.dropQueries({2});
  testWarp(VESK_FAKECORE, testAccount(), game.endpoint(), loopbackWarp(game, 1));

  const auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0]->Cand.ID, ::testing::StartsWith("warp-127.0.0."));
  EXPECT_FALSE(got[0]->OK);
  EXPECT_EQ(got[0]->Error, "Игровой сервер недоступен");
  EXPECT_TRUE(getCand(got[0]->Cand.ID));
}

}  // namespace
}  // namespace vesk
