#include "check/warp_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "check/state.h"
#include "support/fakes/game_server.h"
#include "warp/fakewarp.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace vesk::testing;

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

class WarpRoute : public ::testing::Test, public CoreFixture {
 protected:
  WarpRoute() { withCheckState([](CheckState& s) { s = CheckState{}; }); }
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
// is silent.
TEST_F(WarpRoute, SilentEntryPointsAreReportedBlockedAfterEightProbes) {
  RemoteConfig c = *cfg();
  c.Warp.Endpoints = {"127.0.0.2", "127.0.0.3"};
  testWarp(VESK_FAKECORE, testAccount(), "127.0.0.1:1", c);

  const auto probes = silentProbes();
  ASSERT_EQ(probes.size(), 8u);
  const std::string first = probes[0].substr(0, probes[0].find(':'));
  const std::string second = probes[6].substr(0, probes[6].find(':'));
  EXPECT_NE(first, second);
  const std::vector<std::string> ports = {"2408", "500", "1701", "4500", "908", "2371"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(probes[i], first + ":" + ports[i]);
  EXPECT_EQ(probes[6], second + ":2408");
  EXPECT_EQ(probes[7], second + ":500");

  const auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Cand.ID, "warp");
  EXPECT_EQ(got[0]->Cand.Name, "Cloudflare WARP");
  EXPECT_EQ(got[0]->Cand.Kind, "warp");
  EXPECT_EQ(got[0]->Cand.Detail, "Все точки входа");
  EXPECT_EQ(got[0]->Error, "WARP заблокирован провайдером (нет ответа через " + second + ":500)");
  EXPECT_FALSE(got[0]->Targets);

  const CheckState state = snapshotCheck();
  EXPECT_EQ(state.Stage, "Cloudflare WARP: " + second + ":500…");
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
  EXPECT_THAT(got[0]->Error, ::testing::StartsWith("WARP заблокирован провайдером ("));
  EXPECT_THAT(got[0]->Error, HasSubstr("no-such-core"));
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

TEST_F(WarpRoute, TwoPassedEntryPointsEndTheProbing) {
  fakes::FakeGameServer game;
  testWarp(VESK_FAKECORE, testAccount(), game.endpoint(), loopbackWarp(game, 8));

  const auto got = results();
  ASSERT_EQ(got.size(), 2u);
  // Both ports of the best-ranked address.
  const std::string ip = got[0]->Cand.Detail.substr(0, got[0]->Cand.Detail.find(':'));
  EXPECT_EQ((std::set<std::string>{got[0]->Cand.ID, got[1]->Cand.ID}),
            (std::set<std::string>{"warp-" + ip + "-1111", "warp-" + ip + "-2222"}));
  for (const auto& r : got) {
    EXPECT_TRUE(r->OK) << r->Error;
    EXPECT_EQ(r->Cand.Name, "Cloudflare WARP");
    EXPECT_EQ(r->Cand.Region, "CF");
    auto cand = getCand(r->Cand.ID);
    ASSERT_TRUE(cand);
    EXPECT_TRUE(cand->Endpoint);
    EXPECT_EQ(cand->Kind, "warp");
    EXPECT_THAT(cand->Outbound, HasSubstr(R"("tag":"warp")"));
  }
  EXPECT_DOUBLE_EQ(snapshotCheck().Progress, 0.65);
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
