#include "check/run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "check/probe.h"
#include "config/settings.h"
#include "helpers.h"
#include "singbox/download.h"
#include "support/corefixture.h"
#include "support/fakes/game_server.h"
#include "support/fakes/http_targets.h"
#include "util/task.h"
#include "util/timefmt.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::makeResult;

// Writes all three fields each time, so no case inherits a choice from the one before it.
void useSettings(bool forceProxy, bool manualRoute, const std::string& lastRoute) {
  updateSettings([&](Settings& s) {
    s.ForceProxy = forceProxy;
    s.ManualRoute = manualRoute;
    s.LastRoute = lastRoute;
  });
}

class RouteChoice : public test::ConfiguredTest {};

TEST_F(RouteChoice, FollowsMarginForceProxyAndTheUsersOwnRoute) {
  RemoteConfig config = test::loopbackConfig(30120);
  config.Check.PreferDirectMarginMs = 12;
  publishConfig(config, "test");
  auto direct = [](double ms, bool ok = true) { return makeResult("direct", RouteKind::Direct, ok, ms, "Напрямую"); };
  auto node = [](const std::string& id, double ms, bool ok = true) { return makeResult(id, RouteKind::Node, ok, ms, "Узел " + id); };
  struct Case {
    std::string what;
    std::vector<ResultPtr> results;
    bool force = false, manual = false;
    std::string last;
    std::string best, selected, summary;
  };
  const std::vector<Case> cases = {
      {"direct within the margin", {direct(40), node("node-0", 30)}, false, false, "", "direct", "direct",
       "Лучший маршрут: Напрямую — 40 мс"},
      {"direct beyond the margin", {direct(45), node("node-0", 30)}, false, false, "", "node-0", "node-0",
       "Лучший маршрут: Узел node-0 — 30 мс"},
      {"direct fastest", {node("node-0", 30), direct(10)}, false, false, "", "direct", "direct",
       "Лучший маршрут: Напрямую — 10 мс"},
      {"force proxy over a faster direct", {direct(20), node("node-0", 50)}, true, false, "", "node-0", "node-0",
       "Лучший маршрут: Узел node-0 — 50 мс"},
      {"force proxy with only direct passing", {direct(20), node("node-0", 5, false)}, true, false, "", "direct",
       "direct", "Лучший маршрут: Напрямую — 20 мс"},
      {"force proxy takes the first of equal nodes",
       {direct(20), node("node-0", 60), node("node-1", 50), node("node-2", 50)}, true, false, "", "node-1", "node-1",
       "Лучший маршрут: Узел node-1 — 50 мс"},
      {"equal pings: the first added", {node("node-0", 30), node("node-1", 30)}, false, false, "", "node-0",
       "node-0", "Лучший маршрут: Узел node-0 — 30 мс"},
      {"no direct result", {node("node-0", 80), node("warp-1", 70.5)}, false, false, "", "warp-1", "warp-1",
       "Лучший маршрут: Узел warp-1 — 70 мс"},  // %.0f rounds half to even
      {"manual route that passed", {direct(40), node("node-0", 30), node("node-2", 90)}, false, true, "node-2",
       "direct", "node-2", "Лучший маршрут: Напрямую — 40 мс"},
      {"manual route that failed", {direct(40), node("node-0", 30), node("node-2", 9, false)}, false, true,
       "node-2", "direct", "direct", "Лучший маршрут: Напрямую — 40 мс"},
      {"last route without manual choice", {direct(40), node("node-2", 90)}, false, false, "node-2", "direct",
       "direct", "Лучший маршрут: Напрямую — 40 мс"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::resetCheckState();
    withCheckState([](CheckState& s) {
      s.Running = true;
      s.Selected = "node-7";
    });
    for (const auto& r : c.results) addResult(r);
    useSettings(c.force, c.manual, c.last);
    finishCheck(config, "");
    CheckState s = snapshotCheck();
    EXPECT_EQ(s.Best, c.best);
    EXPECT_EQ(s.Selected, c.selected);
    EXPECT_EQ(s.Summary, c.summary);
    EXPECT_EQ(s.Stage, "Готово");
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Done);
    EXPECT_EQ(s.Progress, 1);
    EXPECT_EQ(s.Error, "");
    EXPECT_TRUE(std::regex_match(s.FinishedAt, std::regex(R"(\d\d:\d\d)"))) << s.FinishedAt;
  }
}

TEST_F(RouteChoice, NothingPassedLeavesNoRouteEvenOneSelectedBefore) {
  const RemoteConfig config = test::loopbackConfig(30120);
  publishConfig(config, "test");
  useSettings(true, true, "node-0");
  for (bool anyResults : {false, true}) {
    test::resetCheckState();
    withCheckState([](CheckState& s) {
      s.Running = true;
      s.Selected = "node-0";
    });
    if (anyResults) {
      addResult(makeResult("direct", RouteKind::Direct, false, 0));
      addResult(makeResult("node-0", RouteKind::Node, false, 0));
    }
    finishCheck(config, "ядро недоступно");
    CheckState s = snapshotCheck();
    EXPECT_EQ(s.Best, "");
    EXPECT_EQ(s.Selected, "");
    EXPECT_EQ(s.Stage, "Нет рабочего маршрута");
    EXPECT_EQ(s.Summary, "Ни один маршрут не дал доступ ко всем адресам Rockstar и RedM.");
    EXPECT_EQ(s.Error, "ядро недоступно");
    EXPECT_TRUE(s.Done);
  }
}

TEST(NodeCandidates, IdsCountEveryNodeAndSkipDisabledOrEmptyOnes) {
  RemoteConfig config;
  // Ids are built from the position in this full list. The third entry becomes node-2 although the
  // second is skipped, so disabling a node does not rename those after it, and a remembered route
  // keeps its meaning.
  config.Nodes = {
      {.ID = "", .Name = "Первый", .Region = "NL", .Kind = "outbound", .Disabled = false, .Outbound = R"({"a":1})"},
      {.ID = "", .Name = "Выключен", .Region = "", .Kind = "", .Disabled = true, .Outbound = R"({"b":1})"},
      {.ID = "", .Name = "Третий", .Region = "DE", .Kind = "endpoint", .Disabled = false, .Outbound = R"({"c":1})"},
      {.ID = "fi-1", .Name = "Пустой", .Region = "FI", .Kind = "", .Disabled = false, .Outbound = ""},
      {.ID = "fi-2", .Name = "Свой", .Region = "FI", .Kind = "", .Disabled = false, .Outbound = R"({"d":1})"},
  };
  auto nodes = nodeCandidates(config);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].ID, "node-0");
  EXPECT_EQ(nodes[0].Name, "Первый");
  EXPECT_EQ(nodes[0].Kind, RouteKind::Node);
  EXPECT_EQ(nodes[0].Region, "NL");
  EXPECT_EQ(nodes[0].Detail, "Сервер Vesk");
  EXPECT_EQ(nodes[0].Outbound, R"({"a":1})");
  // Only the kind "endpoint" sets the flag on the entries checked here; "outbound" leaves it off.
  EXPECT_FALSE(nodes[0].Endpoint);
  EXPECT_EQ(nodes[1].ID, "node-2");
  EXPECT_TRUE(nodes[1].Endpoint);
  // An id given in the configuration is used as it is. Its neighbour fi-1 is missing because it
  // has no outbound.
  EXPECT_EQ(nodes[2].ID, "fi-2");
}

// A whole run of the direct route against the fake game server.
class CheckRunTest : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first. The fakes are members, so they already have their ports
    // when the configuration is built from them.
    ConfiguredTest::SetUp();
    config = test::loopbackConfig(game.port());
    config.Check.Targets = {
        {.Name = "Игровой сервер", .Group = "Vesk", .URL = "http://{address}:{port}/info.json", .Required = true},
        {.Name = "Ресурсы RedM", .Group = "RedM", .URL = http.url("/ok"), .Required = false},
    };
    // A core download that fails at once, whatever obtains the core.
    config.Core.URLs = {fakes::FakeHttpTargets::closedPortURL() + "sing-box.zip"};
    // A test that changes the configuration later has to publish it again before it starts a run.
    publishConfig(config, "test");
  }

  // Polls the state until the run ends, collecting the stages seen on the way.
  CheckState waitForEnd(std::vector<std::pair<std::string, double>>* stages = nullptr) {
    // 3000 rounds of 5 ms give the run at least 15 seconds to finish.
    for (int i = 0; i < 3000; ++i) {
      CheckState s = snapshotCheck();
      // Only a change of stage name is recorded, with the progress seen at that moment. A stage
      // shorter than the polling interval can be missed, so tests should not expect a complete
      // list.
      if (stages && (stages->empty() || stages->back().first != s.Stage)) stages->emplace_back(s.Stage, s.Progress);
      // Checked after recording, so the final stage is in the list too.
      if (!s.Running) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the run did not end";
    return snapshotCheck();
  }

  fakes::FakeGameServer game;
  fakes::FakeHttpTargets http;
  RemoteConfig config;
};

TEST_F(CheckRunTest, OneRunAtATimeCarryingTheSelectionOver) {
  // Leaves the state as an earlier finished run would, to see which parts a new run clears.
  withCheckState([](CheckState& s) {
    s.Selected = "node-3";
    s.Best = "node-3";
    s.Summary = "старое";
    s.Done = true;
  });
  ASSERT_TRUE(startCheck());
  CheckState s = snapshotCheck();
  EXPECT_TRUE(s.Running);
  // The run may already have moved on to its first stage.
  EXPECT_TRUE(s.Stage == "Подготовка…" || s.Stage == "Проверяем прямое соединение…") << s.Stage;
  // The selection survives the start, so a route stays selected while the new check works. The
  // verdict of the old run is cleared.
  EXPECT_EQ(s.Selected, "node-3");
  EXPECT_EQ(s.Best, "");
  EXPECT_EQ(s.Summary, "");
  EXPECT_FALSE(s.Done);
  EXPECT_FALSE(s.Results);
  // A second start is refused by returning false, without an exception and without touching the
  // run under way.
  EXPECT_FALSE(startCheck());
  // The run still uses the fixture's servers, so the test must not end before it does.
  waitForEnd();
}

TEST_F(CheckRunTest, RunThatCannotStartLeavesTheCheckFreeToStartAgain) {
  // With no task allowed to start, startCheck fails after it has been asked to begin. If Running
  // stayed set, later starts would be refused for good.
  failTaskStartsForTests(0);
  EXPECT_THROW(startCheck(), std::system_error);
  failTaskStartsForTests(-1);
  CheckState s = snapshotCheck();
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Error.empty());
  // Proves that the failed start left nothing behind that blocks the next one.
  ASSERT_TRUE(startCheck());
  waitForEnd();
}

TEST_F(CheckRunTest, DirectRunFillsTheLiveState) {
  auto core = ensureCore(*cfg(), {});
  std::vector<std::pair<std::string, double>> stages;
  ASSERT_TRUE(startCheck());
  CheckState s = waitForEnd(&stages);

  // The direct test starts the run; the progress never goes back.
  EXPECT_TRUE(std::ranges::any_of(stages, [](const auto& st) { return st.first == "Проверяем прямое соединение…"; }));
  EXPECT_GE(stages.back().second, 0.05);
  for (size_t i = 1; i < stages.size(); ++i) EXPECT_GE(stages[i].second, stages[i - 1].second) << stages[i].first;
  EXPECT_TRUE(s.Done);
  EXPECT_EQ(s.Progress, 1);
  EXPECT_EQ(s.Stage, "Готово");
  EXPECT_EQ(s.Best, "direct");
  EXPECT_EQ(s.Selected, "direct");
  ASSERT_TRUE(s.Results);
  const CheckResult& direct = *s.Results->front();
  EXPECT_EQ(direct.Cand.ID, "direct");
  EXPECT_EQ(direct.Cand.Name, "Напрямую");
  EXPECT_EQ(direct.Cand.Detail, "Без прокси");
  EXPECT_TRUE(direct.OK);
  EXPECT_EQ(direct.PingMethod, "udp");
  EXPECT_EQ(direct.Targets->size(), 2u);
  EXPECT_EQ(s.Summary, "Лучший маршрут: Напрямую — " + fixed0(direct.PingMs) + " мс");
  EXPECT_EQ(game.udpQueries(), 3);
  ASSERT_TRUE(getCand("direct"));
  EXPECT_EQ(getCand("direct")->Kind, RouteKind::Direct);

  const std::string log = this->log();
  EXPECT_NE(log.find(" check: старт\n"), std::string::npos);
  if (!core) {
    // Without the routing core the run ends after the direct test, with the failure shown. The
    // download's error names how long the connection attempt took, which differs between tries.
    const auto untimed = [](const std::string& text) {
      return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
    };
    EXPECT_EQ(untimed(s.Error), untimed(core.error().text));
    EXPECT_EQ(s.Results->size(), 1u);
  } else {
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( check: завершено за [0-9.]+m?s\n)"))) << log;
  }
}

// A target that cannot change the choice does not hold it: the route is chosen, and play may
// start, while that target is still under way; its row says so, then fills in.
TEST_F(CheckRunTest, SlowOptionalTargetDoesNotHoldTheChoice) {
  // The target answers after 5 s, inside its 15 s timeout, so it does pass in the end, but long
  // after the ping and the required target are done.
  http.setSlowDelay(5s);
  config.Check.TimeoutMs = 15000;
  config.Check.Targets[1].URL = http.url("/slow");
  publishConfig(config, "test");
  ASSERT_TRUE(startCheck());
  CheckState chosen;
  ASSERT_TRUE(test::waitUntil([&] {
    chosen = snapshotCheck();
    // Also stops when the run ends, so a choice made only at the end fails on the next check
    // instead of using up the whole wait.
    return chosen.Chosen || !chosen.Running;
  }, 10s));
  ASSERT_TRUE(chosen.Running) << "chosen only at the end";
  EXPECT_EQ(chosen.Best, "direct");
  EXPECT_EQ(chosen.Selected, "direct");
  EXPECT_EQ(chosen.Summary, "Лучший маршрут: Напрямую — " + fixed0(chosen.Results->front()->PingMs) + " мс");
  const CheckResult& verdict = *chosen.Results->front();
  EXPECT_TRUE(verdict.OK);
  ASSERT_EQ(verdict.Targets->size(), 2u);
  // The required target has to be finished before the choice, since its failure would change the
  // verdict's warning.
  EXPECT_TRUE((*verdict.Targets)[0].OK);
  EXPECT_FALSE((*verdict.Targets)[0].Running);
  EXPECT_TRUE((*verdict.Targets)[1].Running);
  // The key is written while the target is under way and left out once it is done, as the last
  // line of this test checks.
  EXPECT_EQ(toJson(verdict)["targets"][1]["running"], true);
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"( check: маршрут выбран за [0-9.]+m?s: direct\n)"))) << log();

  const CheckState s = waitForEnd();
  EXPECT_TRUE(s.Chosen);
  // The late result fills in its row without changing the route already chosen.
  EXPECT_EQ(s.Selected, "direct");
  const TargetResult& slow = (*s.Results->front()->Targets)[1];
  EXPECT_FALSE(slow.Running);
  EXPECT_TRUE(slow.OK) << slow.Err;
  EXPECT_FALSE(toJson(*s.Results->front())["targets"][1].contains("running"));
}

TEST_F(CheckRunTest, UnreachableServerEndsWithNoRoute) {
  fakes::FakeGameServer dead({.udp = false, .http = false});
  // Only the game server is replaced by a silent one; the second target stays reachable, which
  // must not rescue the route.
  config.Server.Port = dead.port();
  publishConfig(config, "test");
  ASSERT_TRUE(startCheck());
  CheckState s = waitForEnd();
  EXPECT_TRUE(s.Done);
  EXPECT_EQ(s.Stage, "Нет рабочего маршрута");
  EXPECT_EQ(s.Best, "");
  ASSERT_TRUE(s.Results);
  // The failed direct route keeps its place in the results with its own reason, and both of its
  // targets are still recorded.
  EXPECT_EQ(s.Results->front()->Error, "Игровой сервер недоступен");
  EXPECT_EQ(s.Results->front()->Targets->size(), 2u);
}

// A run takes the configuration published at its start and keeps it to its end. Here a new one
// is published while the run waits for its routing core: the run's core, nodes, probe cores'
// name servers, game server, targets and route choice all stay those of the first.
class RunConfiguration : public test::ConfiguredTest {
 protected:
  // A failed test lets the download go before the gate stops.
  ~RunConfiguration() override { release(); }

  // The stand-in core behind a script that keeps a copy of each probe core's configuration in
  // seen/, padded to the size of a real core so that the download takes it.
  std::string recordingCoreArchive() {
    std::string script = "#!/bin/sh\n[ \"$1\" = run ] && cp \"$3\" '" + seen.string() + "/'\"$$\".json\nexec '" +
                         std::string(VESK_FAKECORE) + "' \"$@\"\n";
    script += "#" + std::string(2'000'000, 'x') + "\n";
    const fs::path exe = dataDir() / "recording-core";
    test::spit(exe, script);
    return test::coreArchiveOf(exe);
  }

  // What the run is to keep: the core from the gate, two nodes, and the direct route preferred by
  // any margin.
  RemoteConfig first(const std::string& archive) {
    RemoteConfig c = test::loopbackConfig(gameA.port());
    c.Check.Targets = {
        {.Name = "Сервер A", .Group = "Vesk", .URL = "http://{address}:{port}/info.json", .Required = true}};
    c.Check.PreferDirectMarginMs = 100'000;
    c.Core = {.Version = "run-a", .URLs = {gate.url("/core")}, .SHA256 = sha256Hex(archive)};
    c.Routing.DNSProxy = "127.0.0.101";
    c.Routing.DNSDirect = "127.0.0.102";
    for (const char* id : {"a1", "a2"})
      c.Nodes.push_back({.ID = id, .Name = id, .Region = "", .Kind = "", .Disabled = false,
                         .Outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1})"});
    return c;
  }
  // Every part of it otherwise: another game server, target, node, core and DNS, and a margin
  // that would choose a node.
  RemoteConfig second() {
    RemoteConfig c = test::loopbackConfig(gameB.port());
    c.Check.Targets = {
        {.Name = "Сервер B", .Group = "Vesk", .URL = "http://{address}:{port}/info.json", .Required = true}};
    c.Check.PreferDirectMarginMs = -100'000;
    c.Core = {.Version = "run-b", .URLs = {fakes::FakeHttpTargets::closedPortURL() + "core"}, .SHA256 = "00"};
    c.Routing.DNSProxy = "127.0.0.201";
    c.Routing.DNSDirect = "127.0.0.202";
    c.Nodes = {{.ID = "b1", .Name = "b1", .Region = "", .Kind = "", .Disabled = false,
                .Outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1})"}};
    return c;
  }

  bool requested() {
    std::lock_guard lock(mu);
    return asked;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  test::ScopedEnv download_{"VESK_SINGBOX", std::nullopt};
  fs::path seen = dataDir() / "seen";
  fakes::FakeGameServer gameA, gameB;
  std::string archive;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  // The core's download: answered once the test lets it go (or after 30 s, so that it never hangs).
  fakes::LoopbackHttp gate;  // last: it stops before the state its handler reads goes
};

TEST_F(RunConfiguration, ConfigurationPublishedMidRunChangesNothingOfTheRun) {
  fs::create_directories(seen);
  archive = recordingCoreArchive();
  gate.http.Get("/core", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    asked = true;
    cv.wait_for(lock, 30s, [&] { return released; });
    res.set_content(archive, "application/gzip");
  });
  gate.start();
  publishConfig(first(archive), "test");

  ASSERT_TRUE(startCheck());
  ASSERT_TRUE(test::waitUntil([&] { return requested(); }, 20s)) << "the core's download never began";
  publishConfig(second(), "test");
  release();
  ASSERT_TRUE(test::waitUntil([] { return !snapshotCheck().Running; }, 90s)) << "the run did not end";

  const CheckState s = snapshotCheck();
  EXPECT_EQ(s.Error, "");
  ASSERT_TRUE(s.Results);
  std::set<std::string> ids;
  for (const auto& r : *s.Results) {
    SCOPED_TRACE(r->Cand.ID);
    ids.insert(r->Cand.ID);
    EXPECT_TRUE(r->OK) << r->Error;
    ASSERT_TRUE(r->Targets);
    ASSERT_EQ(r->Targets->size(), 1u);
    EXPECT_EQ(r->Targets->front().Name, "Сервер A");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"direct", "a1", "a2"}));
  EXPECT_EQ(s.Best, "direct");
  EXPECT_EQ(s.Selected, "direct");
  EXPECT_GT(gameA.udpQueries(), 0);
  EXPECT_EQ(gameB.udpQueries(), 0);
  EXPECT_EQ(gameB.httpRequests(), 0);

  // The core is the first configuration's, kept with its archive where that one names it.
  EXPECT_TRUE(fs::exists(dataDir() / "core" / "run-a" / "archive"));
  EXPECT_FALSE(fs::exists(dataDir() / "core" / "run-b"));
  // Every probe core resolved through the first configuration's name servers.
  int configs = 0;
  for (const auto& e : fs::directory_iterator(seen)) {
    SCOPED_TRACE(e.path().filename().string());
    ++configs;
    const std::string text = test::slurp(e.path());
    EXPECT_NE(text.find("\"127.0.0.101\""), std::string::npos);
    EXPECT_NE(text.find("\"127.0.0.102\""), std::string::npos);
    EXPECT_EQ(text.find("127.0.0.20"), std::string::npos);
  }
  EXPECT_GT(configs, 0);
}

}  // namespace
}  // namespace vesk
