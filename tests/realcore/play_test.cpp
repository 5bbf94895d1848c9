// A whole routed play: core mode runs the real core in TUN mode in the player's namespace, the
// game's traffic reaches the servers in "net" through a node or WARP, and nothing of the route
// is left once the session ends, however it ends.
#include "realcore/routedplay.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST_F(RoutedPlay, OverANodeUntilTheGameEnds) {
  ASSERT_NO_FATAL_FAILURE(publishRouting());
  choose(nodeRoute());
  ASSERT_NO_FATAL_FAILURE(play());
  expectTheGameTakesTheRoute(kNodeEgress);
  expectThePlatformTakesTheRoute(kNodeEgress);

  // The platform moves a host to a network the route did not know: the refresh adds it.
  EXPECT_NE(fetchFrom(*cdnLater, kCdnLater), kNodeEgress);
  startResolveDns(kCdnLater);
  ASSERT_TRUE(waitUntil([] { return slurp(coreModeLog()).find("+подсеть 198.51.100.0/24") != std::string::npos; }, 45s))
      << slurp(coreModeLog());
  EXPECT_EQ(fetchFrom(*cdnLater, kCdnLater), kNodeEgress);

  killProcess(std::stoll(slurp(gameDir / "pid.txt")));
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Idle; }, 60s)) << getTunnel().Error;
  EXPECT_EQ(readCoreFile()->State, CoreState::Stopped);
  expectNothingLeft();
}

TEST_F(RoutedPlay, OverWarpUntilThePlayerDisconnects) {
  ASSERT_NO_FATAL_FAILURE(publishRouting(coreArchiveOf(wireGuardCore())));
  // A registration made beforehand, for which the peer is configured.
  const WgKeys launcher = WgKeys::make(), peer = WgKeys::make();
  spit(dataDir() / "warp.json",
       json{{"private_key", launcher.privateKey}, {"peer_public_key", peer.publicKey}, {"address_v4", "172.16.0.2"},
            {"address_v6", ""}, {"reserved", {1, 2, 3}}, {"id", "dev-1"}, {"token", "t"}, {"created", ""}}
           .dump());
  net->addNetAddress(kWarpPeer);
  startWarpPeer(peer.privateKey, launcher.publicKey, 2408, kWarpEgress);
  auto account = loadOrRegisterWarp();
  ASSERT_TRUE(account) << account.error().text;
  choose(warpRouteTo(*account, kWarpPeer, 2408));
  ASSERT_NO_FATAL_FAILURE(play());
  expectTheGameTakesTheRoute(kWarpEgress);
  expectThePlatformTakesTheRoute(kWarpEgress);

  httplib::Request req;
  httplib::Response res;
  handleStop(req, res);
  EXPECT_EQ(getTunnel().State, TunnelState::Idle);
  EXPECT_EQ(readCoreFile()->State, CoreState::Stopped);
  expectNothingLeft();
}

TEST_F(RoutedPlay, CoreModeKilledHardLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(publishRouting());
  choose(nodeRoute());
  ASSERT_NO_FATAL_FAILURE(play());
  expectTheGameTakesTheRoute(kNodeEgress);

  const int64_t mode = coreModePid();
  ASSERT_GT(mode, 0);
  ::kill(static_cast<pid_t>(mode), SIGKILL);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Error; }, 30s)) << toJson(getTunnel())["state"];
  EXPECT_EQ(getTunnel().Error, "ядро маршрута завершилось без отчёта — маршрут не работает");
  expectNothingLeft();
}

}  // namespace
}  // namespace vesk
