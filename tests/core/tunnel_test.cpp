#include "core/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>

#include "app/log.h"
#include "app/notices.h"
#include "check/gamequery.h"
#include "check/history.h"
#include "config/config.h"
#include "core/helpers.h"
#include "core/session.h"
#include "singbox/tunconfig.h"
#include "support/corefixture.h"
#include "support/fixtures.h"
#include "support/fakes/game_server.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

int64_t lastNoticeId() {
  const auto all = noticesSince(0);
  return all.empty() ? 0 : all.back().ID;
}

class Tunnel : public ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    c->Routing.ResolveHosts.clear();  // no lookups towards the internet
    ASSERT_TRUE(installSignedCore(VESK_FAKECORE, *c));
    setControlDir();
    ctl_ = controlDir();
    fs::create_directories(ctl_);
    home_ = coreHome(ctl_);
    fs::create_directories(home_);
    setTunnelForTests([](TunnelStatus& t) { t = TunnelStatus{}; });
    notices_ = lastNoticeId();
  }
  void TearDown() override {
    fireSessionSignal();
    (void)stopTunnel();
    setSessionTimings({});
    setGetinfoLimit({});
    ConfiguredTest::TearDown();
  }
  std::string launcherLog() const { return slurp(data_.base() / "VESK Launcher/logs/launcher.log"); }
  std::vector<Notice> notices() const { return noticesSince(notices_); }

  // The signed configuration's node whose stand-in core behaves as the knobs say
  // (tests/support/fakecore).
  static Candidate node(const std::string& knobs = "") {
    return signedNode(R"({"type":"socks","tag":"n1","server":"127.0.0.1","server_port":1)" +
                      (knobs.empty() ? "" : R"(,"fakecore":)" + knobs) + "}");
  }

  // Core mode started as a plain child: elevated exactly when the tests run as root.
  ScopedEnv noElevate_{"VESK_NOELEVATE", "1"};
  // The core as a player gets it, unless a test names one.
  ScopedEnv core_{"VESK_SINGBOX", std::nullopt};
  fs::path ctl_;
  fs::path home_;  // where core mode keeps "core.json": its protected folder when elevated
  int64_t notices_ = 0;
};

TEST_F(Tunnel, NodeRouteRunsInCoreModeUntilStopped) {
  ASSERT_TRUE(startTunnel(node()));
  const auto f = readCoreFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->State, CoreState::Running);
  EXPECT_TRUE(processAlive(f->PID));
  EXPECT_NE(launcherLog().find("tun: запуск ядра (UAC) маршрут=n1"), std::string::npos);
  EXPECT_NE(launcherLog().find("tun: ядро запущено"), std::string::npos);

  // Core mode built the core's configuration itself, where only it writes; the launcher leaves
  // none in the player's folder.
  const auto tun = home_ / "tun.json";
  EXPECT_EQ(fs::status(tun).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(slurp(tun), buildTunConfig(node(), *cfg(), home_ / "sing-box.log", buildRouteAddress(*cfg(), {})).value());
  EXPECT_FALSE(fs::exists(ctl_ / "tun.json"));
  const std::string coreLog = slurp(coreModeElevated() ? home_ / "core.log" : data_.base() / "VESK Launcher/logs/core.log");
  EXPECT_NE(coreLog.find("core: старт bin=" + coreBinary().string() + " route=node:n1 parent=" + std::to_string(currentPid())),
            std::string::npos)
      << coreLog;
  EXPECT_NE(coreLog.find("core: ip-слой подсетей=0, route_address=9"), std::string::npos) << coreLog;

  EXPECT_TRUE(stopTunnel());
  EXPECT_EQ(readCoreFile()->State, CoreState::Stopped);
  EXPECT_FALSE(processAlive(f->PID));
  EXPECT_NE(launcherLog().find("tun: ядро остановлено"), std::string::npos);
}

// Elevated, core mode runs its own copy of the core it checked, whatever core the launcher names:
// VESK_SINGBOX in the player's environment picks no core that runs with administrator rights.
TEST_F(Tunnel, ElevatedCoreModeRunsOnlyItsOwnCheckedCopyOfTheCore) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: an unelevated core mode runs the core the launcher names";
  TempDir planted;
  const fs::path marker = planted.path() / "ran";
  // The stand-in for the launcher's own check of the configuration; any other start is noted.
  // Padded past the size below which the launcher takes a core for a broken leftover.
  const fs::path script =
      scriptCore(planted.path(), "[ \"$1\" = check ] || touch '" + marker.string() + "'\nexec '" + VESK_FAKECORE +
                                     "' \"$@\"\n#" + std::string(1100000, 'x'));
  ::setenv("VESK_SINGBOX", script.c_str(), 1);
  const auto started = startTunnel(node());
  ASSERT_TRUE(started) << started.error().text;
  const auto f = readCoreFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->State, CoreState::Running);
  EXPECT_FALSE(fs::exists(marker)) << "the player's core ran elevated";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(f->PID) + "/exe"), home_ / "core" / "sing-box");
  EXPECT_TRUE(stopTunnel());
}

// An elevated core mode's "core.json" is beyond the launcher's reach: the final state that an
// earlier start left there must not end the new start.
TEST_F(Tunnel, FinalStateOfAnEarlierStartIsNotTakenForTheNewOne) {
  writeCoreFile(home_, CoreState::Error, 0, "от прошлого запуска", "earlier");
  const auto started = startTunnel(node());
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(readCoreFile()->State, CoreState::Running);
  EXPECT_TRUE(stopTunnel());
}

TEST_F(Tunnel, RejectedConfigurationNeverStartsCoreMode) {
  const auto started = startTunnel(node(R"({"check_error": "outbound proxy: bad server"})"));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with("ошибка конфигурации маршрута: ")) << started.error().text;
  EXPECT_NE(started.error().text.find("bad server"), std::string::npos) << started.error().text;
  EXPECT_NE(launcherLog().find("tun: sing-box check: "), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "core.json"));
  EXPECT_FALSE(fs::exists(ctl_ / "tun.json"));
}

TEST_F(Tunnel, CoreModeFailureComesBackAsItsText) {
  const auto started = startTunnel(node(R"({"exit": "FATAL boom", "exit_after_ms": 300})"));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with("ядро завершилось (exit status 1): ")) << started.error().text;
  EXPECT_TRUE(started.error().text.ends_with("FATAL boom")) << started.error().text;
}

TEST_F(Tunnel, BadOutboundFailsBeforeAnythingStarts) {
  Candidate bad = node();
  bad.Outbound = "null";
  EXPECT_FALSE(startTunnel(bad));
  EXPECT_FALSE(fs::exists(home_ / "core.json"));
}

// Our own children running this program: the core-mode process of a tunnel start.
std::vector<int64_t> coreModeChildren() {
  std::vector<int64_t> found;
  const std::string self = processName(currentPid());
  for (const auto& p : listProcesses()) {
    const std::string stat = slurp("/proc/" + std::to_string(p.PID) + "/stat");
    const auto close = stat.rfind(')');
    if (p.Name != self || close == std::string::npos) continue;
    if (std::stoll(stat.substr(close + 4)) == currentPid()) found.push_back(p.PID);
  }
  return found;
}

TEST_F(Tunnel, CoreModeThatIgnoresTheStopIsKilledAndTakesItsCoreAlong) {
  ASSERT_TRUE(startTunnel(node()));
  const auto children = coreModeChildren();
  ASSERT_EQ(children.size(), 1u);
  const int64_t corePid = readCoreFile()->PID;
  ::kill(static_cast<pid_t>(children[0]), SIGSTOP);
  EXPECT_TRUE(stopTunnel()) << "nothing of the route is left";
  EXPECT_TRUE(waitUntil([&] { return !processAlive(children[0]); }, 2s));
  EXPECT_FALSE(processAlive(corePid));
  EXPECT_NE(launcherLog().find("tun: ядро не ответило на остановку"), std::string::npos);
  EXPECT_TRUE(fs::exists(ctl_ / "stop.flag"));
  writeCoreFile(home_, CoreState::Stopped, 0, "");
}

// What a user cannot end (an elevated core mode on Windows) keeps the route up: the stop says so.
// Here the session was taken over, so no core-mode id is known and nothing is killed.
TEST_F(Tunnel, StopThatLeavesTheRouteRunningIsAnError) {
  TempDir dir;
  GameProcess core(dir.path(), coreExeName());
  writeCoreFile(home_, CoreState::Running, core.pid(), "");
  restoreTunnelState();
  fireSessionSignal();
  const auto stopped = stopTunnel();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text,
            "ядро маршрута не остановилось — закройте sing-box в диспетчере задач или перезагрузите компьютер");
  EXPECT_TRUE(processAlive(core.pid()));
  core.kill();
  writeCoreFile(home_, CoreState::Stopped, 0, "");
}

TEST_F(Tunnel, StopWritesNoFlagWhenNothingRuns) {
  EXPECT_TRUE(stopTunnel());  // no core.json
  EXPECT_FALSE(fs::exists(ctl_ / "stop.flag"));
  writeCoreFile(home_, CoreState::Stopped, 0, "");
  EXPECT_TRUE(stopTunnel());
  EXPECT_FALSE(fs::exists(ctl_ / "stop.flag"));
}

// A play while the core mode of an earlier one still runs (it never confirmed in time): that one
// is stopped first, and only then does the new one start.
TEST_F(Tunnel, SecondPlayStopsTheEarlierCoreModeFirst) {
  ASSERT_TRUE(startTunnel(node()));
  const auto first = coreModeChildren();
  ASSERT_EQ(first.size(), 1u);
  const int64_t firstCore = readCoreFile()->PID;
  ASSERT_TRUE(startTunnel(node()));
  EXPECT_FALSE(processAlive(first[0]));
  EXPECT_FALSE(processAlive(firstCore));
  const auto f = readCoreFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->State, CoreState::Running);
  EXPECT_NE(f->PID, firstCore);
  EXPECT_TRUE(processAlive(f->PID));
  const std::string log = launcherLog();
  const auto stopping = log.find("tun: прежний режим ядра ещё работает — останавливаем");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_LT(stopping, log.find("tun: ядро остановлено", stopping));
  EXPECT_LT(log.find("tun: ядро остановлено", stopping), log.find("tun: запуск ядра (UAC)", stopping));
}

// The monitor's turns shortened from 3 s / 6 s / 15 s so that a session fits in a second or two.
class Session : public Tunnel {
 protected:
  void SetUp() override {
    Tunnel::SetUp();
    setSessionTimings({100ms, 200ms, 600ms});
    // Live pings five times a second would wait on the game server's limit.
    setGetinfoLimit({.Burst = 1000, .PerSecond = 1000});
  }
  void running(bool direct) {
    setTunnelForTests([&](TunnelStatus& t) {
      t = TunnelStatus{};
      t.State = TunnelState::Running;
      t.Route = direct ? "direct" : "node:n1";
      t.Direct = direct;
    });
  }
  // Live pings go to this server from now on.
  static void pingTo(const fakes::FakeGameServer& server) {
    auto c = *cfg();
    c.Server.Address = "127.0.0.1";
    c.Server.Port = server.port();
    publishConfig(c, "встроенный");
  }
  static std::vector<PingPoint> pings() { return getTunnel().Pings; }
  static bool lastLost() {
    const auto p = pings();
    return !p.empty() && !p.back().Ms;
  }
  static bool lastAnswered() {
    const auto p = pings();
    return !p.empty() && p.back().Ms;
  }
  std::vector<std::string> noticeTitles() const {
    std::vector<std::string> titles;
    for (const auto& n : notices()) titles.push_back(n.Title);
    return titles;
  }
  std::shared_ptr<StopSignal> monitor(bool gameLaunched = false) {
    auto stop = newSessionSignal();
    spawnTask("session", [stop, gameLaunched] { sessionMonitor(stop, gameLaunched); });
    return stop;
  }
  TempDir games_;
};

TEST_F(Session, EndsAfterTheGameHasClosed) {
  running(true);
  writeCoreFile(home_, CoreState::Error, 0, "от прошлого запуска");  // a direct session has no core to watch
  GameProcess game(games_.path());
  monitor();
  ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 5s));
  game.kill();
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Idle; }, 5s));
  const auto t = getTunnel();
  EXPECT_FALSE(t.Game);
  EXPECT_EQ(t.Route, "");
  EXPECT_FALSE(t.Direct);
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Type, "info");
  EXPECT_EQ(n[0].Title, "Сессия завершена");
  EXPECT_EQ(n[0].Text, "RedM закрыт, маршрут отключён.");
  EXPECT_NE(launcherLog().find("session: игра закрыта — завершаем сессию"), std::string::npos);
}

// The session's live pings are remembered for its route when it ends; the next check reads them.
TEST_F(Session, EndedSessionIsRememberedForItsRoute) {
  fakes::FakeGameServer server;
  server.setUdpSilent(true);  // an outage first
  pingTo(server);
  running(true);
  GameProcess game(games_.path());
  monitor();
  ASSERT_TRUE(waitUntil([] {
    const auto p = pings();
    return getTunnel().Game && p.size() >= 3 && !p[0].Ms && !p[1].Ms && !p[2].Ms;
  }, 10s));
  server.setUdpSilent(false);
  ASSERT_TRUE(waitUntil([] { return lastAnswered(); }, 10s));
  game.kill();
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Idle; }, 10s));
  ASSERT_TRUE(waitUntil([] { return lastSession().has_value(); }, 5s));
  const SessionSummary s = *lastSession();
  EXPECT_EQ(s.Route, "direct");
  EXPECT_EQ(s.Outages, 1);
  EXPECT_GE(s.Pings, 4);
  const auto passedOver = passedOverRoutes(std::chrono::system_clock::now());
  ASSERT_TRUE(passedOver.contains("direct"));
  EXPECT_TRUE(passedOver.at("direct").starts_with("в прошлой сессии: обрыв связи")) << passedOver.at("direct");
}

// A started game that is gone before the monitor saw it, and nothing like it comes: the route is
// not left up for a game that is not there. A session whose game was not started by the play (a
// failed start, a taken-over session) waits for the player as before, and a game that shows up in
// time keeps the session.
TEST_F(Session, AStartedGameNeverSeenEndsTheSessionAfterTheGrace) {
  SessionTimings t{100ms, 200ms, 600ms};
  t.GameNeverSeenGrace = 700ms;
  setSessionTimings(t);
  running(true);
  monitor(true);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Idle; }, 5s));
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Type, "info");
  EXPECT_EQ(n[0].Title, "Сессия завершена");
  EXPECT_EQ(n[0].Text, "RedM закрылся сразу после запуска — маршрут отключён.");
  EXPECT_NE(launcherLog().find("session: RedM закрылся сразу после запуска — завершаем сессию"), std::string::npos);

  for (const bool launched : {false, true}) {
    SCOPED_TRACE(launched ? "game seen in time" : "game not started by the play");
    std::optional<GameProcess> game;
    if (launched) game.emplace(games_.path());
    running(true);
    monitor(launched);
    if (launched) {
      ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 5s));
    }
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(getTunnel().State, TunnelState::Running);
    EXPECT_EQ(notices().size(), 1u);
  }
  fireSessionSignal();
}

TEST_F(Session, GameBackWithinTheGraceKeepsTheSession) {
  // A grace that starting the game again fits in however busy the machine is.
  setSessionTimings({100ms, 200ms, 5s});
  running(true);
  GameProcess game(games_.path());
  monitor();
  ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 5s));
  game.kill();
  ASSERT_TRUE(waitUntil([] { return !getTunnel().Game; }, 5s));
  game.start();
  ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 5s));
  EXPECT_EQ(getTunnel().State, TunnelState::Running);
  game.kill();
  EXPECT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Idle; }, 20s));
}

TEST_F(Session, WithoutTheGameEverSeenItKeepsRunning) {
  running(true);
  monitor();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(getTunnel().State, TunnelState::Running);
  EXPECT_TRUE(notices().empty());
}

TEST_F(Session, CoreFailureTurnsTheStatusToError) {
  running(false);
  GameProcess game(games_.path());
  monitor();
  ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 5s));
  writeCoreFile(home_, CoreState::Error, 0, "ядро остановилось (exit status 1): FATAL");
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Error; }, 5s));
  EXPECT_EQ(getTunnel().Error, "ядро остановилось (exit status 1): FATAL");
  game.kill();
  EXPECT_TRUE(waitUntil([] { return !getTunnel().Game; }, 5s)) << "a failed session still follows the game";
  std::this_thread::sleep_for(1200ms);  // twice the grace
  EXPECT_EQ(getTunnel().State, TunnelState::Error) << "and never ends by itself";
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Type, "error");
  EXPECT_EQ(n[0].Title, "Маршрут остановлен");
  EXPECT_EQ(n[0].Text, "ядро остановилось (exit status 1): FATAL");
}

// Core mode gone without a final state (killed, crashed): the route is not running any more,
// whatever "core.json" last said.
TEST_F(Session, CoreModeGoneWithoutAReportEndsTheRouteWithAnError) {
  ASSERT_TRUE(startTunnel(node()));
  const auto children = coreModeChildren();
  ASSERT_EQ(children.size(), 1u);
  running(false);
  monitor();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(getTunnel().State, TunnelState::Running) << "a healthy core is not taken for lost";
  ::kill(static_cast<pid_t>(children[0]), SIGKILL);
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Error; }, 5s));
  EXPECT_EQ(getTunnel().Error, "ядро маршрута завершилось без отчёта — маршрут не работает");
  EXPECT_EQ(readCoreFile()->State, CoreState::Running);
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Title, "Маршрут остановлен");
  writeCoreFile(home_, CoreState::Stopped, 0, "");
}

// A taken-over session knows only the core: once it has gone and nobody reported it within the
// grace, the session is lost as well.
TEST_F(Session, TakenOverCoreGoneWithoutAReportEndsTheRouteWithAnError) {
  setSessionTimings({100ms, 200ms, 600ms, 500ms});
  GameProcess core(games_.path(), coreExeName());
  writeCoreFile(home_, CoreState::Running, core.pid(), "");
  restoreTunnelState();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(getTunnel().State, TunnelState::Running);
  core.kill();
  ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Error; }, 5s));
  EXPECT_EQ(getTunnel().Error, "ядро маршрута завершилось без отчёта — маршрут не работает");
  writeCoreFile(home_, CoreState::Stopped, 0, "");
}

TEST_F(Session, FiredSignalEndsTheMonitorWithoutChanges) {
  running(true);
  auto stop = std::make_shared<StopSignal>();
  std::thread monitorThread([stop] { sessionMonitor(stop); });
  std::this_thread::sleep_for(300ms);
  stop->fire();
  monitorThread.join();
  EXPECT_EQ(getTunnel().State, TunnelState::Running);
  EXPECT_TRUE(notices().empty());
}

// Loss is switched on by pointing the pings at a server whose UDP port is closed: the system
// refuses at once, so a lost ping costs no time-out.
TEST_F(Session, KeepsTheSeriesOfLivePingsCappedAndShowsItOnlyWhileRunning) {
  setSessionTimings({100ms, 200ms, 600ms, 8000ms, 5});
  fakes::FakeGameServer server;
  fakes::FakeGameServer closed({.udp = false});
  pingTo(server);
  running(true);
  monitor();
  ASSERT_TRUE(waitUntil([] { return pings().size() >= 2; }, 5s));
  const double first = pings().front().At;
  for (const auto& p : pings()) {
    ASSERT_TRUE(p.Ms);
    EXPECT_GE(*p.Ms, 0);
  }
  const Json shown = toJson(getTunnel())["pings"];
  ASSERT_TRUE(shown.is_array());
  EXPECT_TRUE(shown[0][0].is_number());
  EXPECT_TRUE(shown[0][1].is_number());
  EXPECT_LT(shown[0][0].get<double>(), 1.0) << "seconds since the session began";

  pingTo(closed);
  ASSERT_TRUE(waitUntil([] { return lastLost(); }, 5s));
  EXPECT_TRUE(toJson(getTunnel())["pings"].back()[1].is_null());
  pingTo(server);
  ASSERT_TRUE(waitUntil([] { return lastAnswered(); }, 5s));
  ASSERT_TRUE(waitUntil([&] { return pings().size() == 5 && server.udpQueries() >= 18; }, 5s));
  EXPECT_EQ(pings().size(), 5u) << "the cap holds";
  const auto kept = pings();
  EXPECT_GT(kept.front().At, first) << "the oldest went first";
  EXPECT_TRUE(std::ranges::is_sorted(kept, {}, &PingPoint::At));
  EXPECT_TRUE(noticeTitles().empty()) << "no game, no outage notice";

  for (const TunnelState state : {TunnelState::Idle, TunnelState::Error, TunnelState::Starting}) {
    TunnelStatus t = getTunnel();
    t.State = state;
    EXPECT_FALSE(toJson(t).contains("pings")) << toJson(t)["state"];
  }
}

TEST_F(Session, WarnsOncePerOutageWhileTheGameRuns) {
  fakes::FakeGameServer server;
  fakes::FakeGameServer closed({.udp = false});
  pingTo(server);
  running(true);
  GameProcess game(games_.path());
  monitor();
  ASSERT_TRUE(waitUntil([] { return getTunnel().Game && lastAnswered(); }, 5s));

  auto lostInRow = [] {
    const auto p = pings();
    size_t n = 0;
    for (auto it = p.rbegin(); it != p.rend() && !it->Ms; ++it) ++n;
    return n;
  };
  pingTo(closed);
  ASSERT_TRUE(waitUntil([&] { return lostInRow() >= 2; }, 5s));
  // The notice goes out within the status change of the ping that decides it, so one seen here
  // comes with three losses at least, however late this thread reads.
  const auto titles = noticeTitles();
  EXPECT_TRUE(titles.empty() || lostInRow() >= 3) << "two losses are no outage";
  ASSERT_TRUE(waitUntil([&] { return lostInRow() >= 6; }, 5s));
  EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Маршрут не отвечает"}) << "one notice per outage";
  const auto n = notices();
  EXPECT_EQ(n[0].Type, "error");
  EXPECT_EQ(n[0].Text, "Возможно, маршрут заблокирован. Остановите маршрут и запустите проверку заново.");
  EXPECT_NE(launcherLog().find("session: маршрут не отвечает"), std::string::npos);

  pingTo(server);
  ASSERT_TRUE(waitUntil([&] { return noticeTitles().size() == 2; }, 5s));
  const size_t answered = pings().size();
  ASSERT_TRUE(waitUntil([&] { return pings().size() >= answered + 3; }, 5s));
  const auto after = notices();
  ASSERT_EQ(after.size(), 2u) << "no repeat while it answers";
  EXPECT_EQ(after[1].Type, "success");
  EXPECT_EQ(after[1].Title, "Маршрут снова отвечает");
  EXPECT_TRUE(after[1].Text.starts_with("Пинг до сервера: ")) << after[1].Text;

  pingTo(closed);
  ASSERT_TRUE(waitUntil([&] { return noticeTitles().size() == 3; }, 5s));
  EXPECT_EQ(noticeTitles().back(), "Маршрут не отвечает") << "a new outage warns again";
}

// The id in "core.json" counts only while it runs the routing core: after a crash and a reboot
// it may belong to any program.
TEST_F(Session, RestoreTakesOverOnlyARunningCore) {
  GameProcess core(games_.path(), coreExeName());
  auto stranger = startProcess("sleep", {"600"}).value();
  const struct {
    CoreState state;
    int64_t pid;
    const char* why;
  } refused[] = {
      {CoreState::Stopped, core.pid(), "a final state"},
      {CoreState::Running, 999999999, "a core that is gone"},
      {CoreState::Running, stranger.pid(), "the id now belongs to another program"},
      {CoreState::Running, 0, "no id"},
  };
  for (const auto& r : refused) {
    writeCoreFile(home_, r.state, r.pid, "");
    restoreTunnelState();
    EXPECT_EQ(getTunnel().State, TunnelState::Idle) << r.why;
  }
  stranger.kill();

  writeCoreFile(home_, CoreState::Running, core.pid(), "");
  restoreTunnelState();
  const auto t = getTunnel();
  EXPECT_EQ(t.State, TunnelState::Running);
  EXPECT_EQ(t.RouteName, "активный маршрут");
  EXPECT_EQ(t.Route, "");
  EXPECT_EQ(t.Since.size(), 5u);
  EXPECT_FALSE(t.Direct);
  EXPECT_NE(
      launcherLog().find("ui: найдено работающее ядро pid=" + std::to_string(core.pid()) + " — продолжаем сессию"),
      std::string::npos);
  fireSessionSignal();
  core.kill();
  writeCoreFile(home_, CoreState::Stopped, 0, "");
}

}  // namespace
}  // namespace vesk
