#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/log.h"
#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/helpers.h"
#include "support/corefixture.h"
#include "support/fixtures.h"
#include "core/session.h"
#include "core/tunnel.h"
#include "server/api.h"
#include "server/api_play.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

struct Reply {
  int status;
  std::string body;
};

Reply call(void (*handler)(const httplib::Request&, httplib::Response&)) {
  httplib::Request req;
  httplib::Response res;
  // A bare httplib::Response starts at -1, so a handler that sets no status of its own would
  // otherwise not read as a success.
  res.status = 200;
  handler(req, res);
  return {res.status, res.body};
}

// Replies are compared byte for byte, so the closing newline belongs to the expected text.
std::string errorBody(const std::string& text) { return dumpJson(Json{{"error", text}}) + "\n"; }
const std::string kOk = "\"ok\"\n";

class Play : public ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    c->Routing.ResolveHosts.clear();
    ASSERT_TRUE(installSignedCore(VESK_FAKECORE, *c));
    setControlDir();
    ctl_ = controlDir();
    fs::create_directories(ctl_);
    home_ = coreHome(ctl_);
    fs::create_directories(home_);
    game_ = data_.base() / "Games" / "RedM";
    fs::create_directories(game_);
    // The stand-in game records its arguments and then runs, under a name the session
    // recognises, until the test ends it.
    fs::copy_file("/bin/sleep", game_ / "redm-game");
    spit(game_ / "RedM.exe",
         "#!/bin/sh\necho $$ > pid.txt\nprintf '%s\\n' \"$@\" > args.tmp\nmv args.tmp args.txt\n"
         "exec ./redm-game 600\n");
    fs::permissions(game_ / "RedM.exe", fs::perms::owner_all);
    reset();
  }
  // Idle, no check, the stand-in game in the settings, no notices yet.
  void reset() {
    updateSettings([&](Settings& s) { s.RedMPath = (game_ / "RedM.exe").string(); });
    setTunnelForTests([](TunnelStatus& t) { t = TunnelStatus{}; });
    withCheckState([](CheckState& s) { s = CheckState{}; });
    const auto all = noticesSince(0);
    notices_ = all.empty() ? 0 : all.back().ID;
  }
  void TearDown() override {
    fireSessionSignal();
    for (const int64_t pid : games_) killProcess(pid);
    (void)stopTunnel();
    setTunnelForTests([](TunnelStatus& t) { t = TunnelStatus{}; });
    ConfiguredTest::TearDown();
  }

  // A finished check whose selected route is the given candidate.
  static void selected(const Candidate& cand, bool ok, double ping = 42) {
    putCand(cand);
    auto result = std::make_shared<CheckResult>();
    result->Cand = cand;
    result->OK = ok;
    result->PingMs = ping;
    withCheckState([&](CheckState& s) {
      s = CheckState{};
      s.Results = std::vector<ResultPtr>{result};
      s.Selected = cand.ID;
      s.Done = true;
    });
  }
  static Candidate direct() { return {"direct", "Напрямую", RouteKind::Direct, "", "", "", false}; }
  static Candidate node(const std::string& outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1})") {
    return signedNode(outbound);
  }
  std::string waitForArgs() {
    waitUntil([&] { return fs::exists(game_ / "args.txt"); }, 5s);
    std::string args = slurp(game_ / "args.txt");
    fs::remove(game_ / "args.txt");
    if (const auto pid = slurp(game_ / "pid.txt"); !pid.empty()) games_.push_back(std::stoll(pid));
    return args;
  }
  std::vector<Notice> notices() const { return noticesSince(notices_); }

  // Core mode started as a plain child: elevated exactly when the tests run as root.
  ScopedEnv noElevate_{"VESK_NOELEVATE", "1"};
  fs::path ctl_;
  fs::path home_;  // where core mode keeps "core.json": its protected folder when elevated
  fs::path game_;
  std::vector<int64_t> games_;  // stand-in games started, ended at the end of the test
  int64_t notices_ = 0;
};

TEST_F(Play, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* why;
    std::function<void()> arrange;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"already starting", [] { setTunnelForTests([](TunnelStatus& t) { t.State = TunnelState::Starting; }); }, 409,
       "Маршрут уже запускается"},
      {"no game",
       [] {
         selected(direct(), true);
         updateSettings([](Settings& s) { s.RedMPath.clear(); });
       },
       400, "RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках"},
      {"check running with no route chosen yet",
       [] {
         selected(direct(), true);
         withCheckState([](CheckState& s) {
           s.Running = true;
           s.Done = false;
         });
       },
       409, "Дождитесь окончания проверки соединения"},
      {"nothing selected", [] {}, 400, "Сначала проверьте соединение"},
      {"route failed", [] { selected(node(), false); }, 400, "Маршрут недоступен — проверьте соединение ещё раз"},
      {"result missing",
       [] {
         selected(node(), true);
         withCheckState([](CheckState& s) { s.Selected = "node:unknown"; });
       },
       400, "Маршрут недоступен — проверьте соединение ещё раз"},
  };
  for (const auto& c : cases) {
    reset();
    c.arrange();
    const auto before = getTunnel();
    const auto reply = call(handlePlay);
    EXPECT_EQ(reply.status, c.status) << c.why;
    EXPECT_EQ(reply.body, errorBody(c.error)) << c.why;
    EXPECT_EQ(toJson(getTunnel()), toJson(before)) << c.why;
    EXPECT_TRUE(notices().empty()) << c.why;
  }
}

TEST_F(Play, DirectRouteRunsAtOnceAndStopEndsIt) {
  selected(direct(), true, 37);
  ASSERT_EQ(call(handlePlay).body, kOk);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Running; }, 5s));
  const auto t = getTunnel();
  EXPECT_TRUE(t.Direct);
  EXPECT_EQ(t.Route, "direct");
  EXPECT_EQ(t.RouteName, "Напрямую");
  EXPECT_EQ(t.PingMs, 37);
  EXPECT_EQ(t.Since.size(), 5u);
  EXPECT_FALSE(fs::exists(home_ / "core.json")) << "no tunnel for the direct route";
  // Eleven arguments, one per line: three groups of "+set", name and value, then "+connect" and
  // the address. The comparison fixes their order as well as their values.
  EXPECT_EQ(waitForArgs(), "+set\ncl_veskLauncher\n1\n+set\ncl_veskLauncherVer\n1.5.1\n+set\ncl_veskLauncherToken\n" +
                               cfg()->Marker.Token + "\n+connect\n192.0.2.10:30120\n");
  ASSERT_TRUE(waitUntil([&] { return !notices().empty(); }, 5s));
  EXPECT_EQ(notices()[0].Type, "success");
  EXPECT_EQ(notices()[0].Title, "Запускаем RedM");
  EXPECT_EQ(notices()[0].Text, "Подключаемся к Vesk");

  // While running, play only starts the game again.
  ASSERT_EQ(call(handlePlay).body, kOk);
  // The first call removed args.txt, so finding it again proves a second start.
  EXPECT_FALSE(waitForArgs().empty());
  // The same session: the monitor may have added a ping or seen the game since.
  EXPECT_EQ(getTunnel().State, TunnelState::Running);
  EXPECT_EQ(getTunnel().Route, t.Route);
  EXPECT_EQ(getTunnel().Since, t.Since);
  EXPECT_EQ(notices().size(), 1u);
  // The game path is checked on a running route too, with the same refusal as from idle.
  updateSettings([](Settings& s) { s.RedMPath.clear(); });
  const auto again = call(handlePlay);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, errorBody("RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках"));

  EXPECT_EQ(call(handleStop).body, kOk);
  // Read without a wait: the stop handler must have brought the status to idle before it replies.
  EXPECT_EQ(getTunnel().State, TunnelState::Idle);
  EXPECT_EQ(notices().back().Title, "Маршрут отключён");
  EXPECT_EQ(notices().back().Text, "Трафик RedM снова идёт напрямую.");
}

// However two plays meet, the one owner of the play lets only the first begin: the second is
// refused while the first holds the route, starting or running, and changes nothing of it.
TEST_F(Play, OnlyOneOfTwoPlaysBegins) {
  // No game to start: a play begun by a fault would leave no stand-in game behind.
  updateSettings([](Settings& s) { s.RedMPath.clear(); });
  std::atomic<int> begun = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> plays;
  for (int i = 0; i < 2; ++i)
    plays.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (beginPlay(direct(), 37, [] {})) ++begun;
    });
  go = true;
  for (auto& play : plays) play.join();
  EXPECT_EQ(begun, 1);
  EXPECT_TRUE(holdsRoute(getTunnel().State));

  EXPECT_FALSE(beginPlay(node(), 55, [] {}));
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Running; }, 5s));
  EXPECT_FALSE(beginPlay(node(), 55, [] {})) << "nor while it runs";
  const auto t = getTunnel();
  EXPECT_EQ(t.Route, "direct");
  EXPECT_EQ(t.PingMs, 37);
  EXPECT_TRUE(t.Direct);
  EXPECT_FALSE(fs::exists(home_ / "core.json")) << "the refused plays started no core mode";
}

// The app window closes once the game has started, when the settings ask for it.
TEST_F(Play, ClosesTheWindowAfterTheGameStartsWhenAsked) {
  updateSettings([](Settings& s) { s.CloseOnPlay = true; });
  const auto closed = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(beginPlay(direct(), 37, [closed] { *closed = true; }));
  EXPECT_FALSE(waitForArgs().empty());
  EXPECT_TRUE(waitUntil([&] { return closed->load(); }, 10s));
}

// The rest of a check goes on after its choice, which nothing still under test can change.
TEST_F(Play, StartsWhileTheCheckGoesOnOnceItsRouteIsChosen) {
  selected(direct(), true, 37);
  withCheckState([](CheckState& s) {
    s.Running = true;
    s.Done = false;
    // This flag is what turns the 409 for a running check into a start.
    s.Chosen = true;
  });
  ASSERT_EQ(call(handlePlay).body, kOk);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Running; }, 5s));
  EXPECT_EQ(getTunnel().Route, "direct");
  EXPECT_FALSE(waitForArgs().empty());
}

TEST_F(Play, FailedTunnelShowsTheErrorAndStartsNoGame) {
  selected(node(R"({"type":"socks","server":"127.0.0.1","server_port":1,"fakecore":{"check_error":"unknown outbound"}})"),
           true);
  ASSERT_EQ(call(handlePlay).body, kOk);
  EXPECT_EQ(getTunnel().State, TunnelState::Starting);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Error; }, 10s));
  const auto t = getTunnel();
  EXPECT_TRUE(t.Error.starts_with("ошибка конфигурации маршрута: ")) << t.Error;
  EXPECT_EQ(t.Route, "n1");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].Title, "Не удалось включить маршрут");
  EXPECT_EQ(notices()[0].Text, t.Error);
  EXPECT_NE(slurp(data_.base() / "VESK Launcher/logs/launcher.log").find("play: " + t.Error), std::string::npos);
  EXPECT_FALSE(fs::exists(game_ / "pid.txt")) << "the game was not started";
}

// The tunnel carries the game server as one IPv4 host: any other address would leave the game
// outside the route, so play over a route refuses it and starts nothing.
TEST_F(Play, GameServerThatIsNoIPv4AddressIsRefusedOverARoute) {
  for (const std::string address : {"vesk.example.org", "2001:db8::10"}) {
    SCOPED_TRACE(address);
    reset();
    auto c = *cfg();
    c.Server.Address = address;
    publishConfig(c, "тест");
    selected(node(), true);
    // The reply is still ok, because the address is refused during the start and the refusal
    // reaches the player through the tunnel status.
    ASSERT_EQ(call(handlePlay).body, kOk);
    ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Error; }, 10s));
    EXPECT_EQ(getTunnel().Error,
              "адрес игрового сервера «" + address + "» — не IPv4-адрес: маршрут через узел или WARP его не проведёт");
    EXPECT_FALSE(fs::exists(home_ / "core.json")) << "no core mode started";
    EXPECT_FALSE(fs::exists(game_ / "pid.txt")) << "the game was not started";
  }
}

// The node's server is a host name, which its core resolves outside the route.
TEST_F(Play, NodeGivenByHostNameCarriesTheSession) {
  selected(node(R"({"type":"socks","server":"localhost","server_port":1080})"), true);
  ASSERT_EQ(call(handlePlay).body, kOk);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Running; }, 20s)) << getTunnel().Error;
  EXPECT_EQ(readCoreFile()->State, CoreState::Running);
  EXPECT_EQ(waitForArgs().substr(0, 5), "+set\n");
  EXPECT_EQ(call(handleStop).body, kOk);
  EXPECT_EQ(getTunnel().State, TunnelState::Idle);
  // The stop handler replies only after core mode has ended, so the file already holds the final
  // state.
  EXPECT_EQ(readCoreFile()->State, CoreState::Stopped);
}

TEST_F(Play, StopWhileIdleStillRepliesAndTellsThePlayer) {
  EXPECT_EQ(call(handleStop).body, kOk);
  EXPECT_EQ(getTunnel().State, TunnelState::Idle);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].Type, "info");
  EXPECT_EQ(notices()[0].Title, "Маршрут отключён");
}

// The whole session with its real timings: the route goes down 15 s after the game has closed.
TEST_F(Play, NodeRouteSessionFromPlayToGameEnd) {
  selected(node(), true, 55);
  ASSERT_EQ(call(handlePlay).body, kOk);
  EXPECT_EQ(getTunnel().State, TunnelState::Starting);
  EXPECT_EQ(getTunnel().RouteName, "Узел 1");
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Running; }, 20s)) << getTunnel().Error;
  EXPECT_FALSE(getTunnel().Direct);
  EXPECT_EQ(readCoreFile()->State, CoreState::Running);
  EXPECT_EQ(waitForArgs().substr(0, 5), "+set\n");
  ASSERT_TRUE(waitUntil([&] { return !notices().empty(); }, 5s));
  EXPECT_EQ(notices()[0].Text, "Подключаемся к Vesk через маршрут «Узел 1»");
  ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 10s));

  killProcess(games_.back());
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([] { return !getTunnel().Game; }, 10s));
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Idle; }, 40s));
  EXPECT_GT(std::chrono::steady_clock::now() - closed, 15s);
  EXPECT_EQ(readCoreFile()->State, CoreState::Stopped);
  EXPECT_EQ(notices().back().Title, "Сессия завершена");
}

}  // namespace
}  // namespace vesk
