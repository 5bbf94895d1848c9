// A routed game session through the stand-in routing core, and a check over many nodes, with
// the real executable: the routing core dies, core mode stops answering, probe cores never start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "faults/harness.h"
#include "support/corefixture.h"
#include "support/fakes/game_server.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test::slurp;
using vesk::test::spit;

Json node(int i, bool hang) {
  // The stand-in core carries a node's traffic directly, whatever its server.
  Json outbound = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1}};
  if (hang) outbound["fakecore"] = {{"hang", true}};
  return {{"id", "n" + std::to_string(i)}, {"name", "Узел " + std::to_string(i)}, {"outbound", outbound}};
}

class Session : public ::testing::Test {
 protected:
  // The launcher with a loopback game server, the stand-in routing core and game, and nodes.
  void start(const Json& nodes) {
    const auto redm = base_.path() / "game" / "RedM.exe";
    // Named like the game while it runs, so that the session follows it.
    spit(redm, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    chmod(redm.c_str(), 0755);
    spit(base_.path() / "VESK Launcher" / "settings.json",
         dumpJson(Json{{"autoCheck", false}, {"forceProxy", true}, {"redmPath", redm.string()}}));
    // A generous limit: the node must pass however busy the machine is.
    const Json config = {
        {"server", {{"address", "127.0.0.1"}, {"port", game_.port()}}},
        {"check", {{"targets", Json::array({{{"name", "Vesk"}, {"group", "Vesk"},
                                             {"url", "http://{address}:{port}/info.json"}, {"required", true}}})},
                   {"timeoutMs", 20000}}},
        {"warp", {{"enabled", false}}},
        // Nothing is looked up outside this machine.
        {"routing", {{"resolveHosts", Json::array()}, {"resolveDNS", Json::array()}}},
        {"nodes", nodes},
    };
    writeLoopbackConfig(base_.path(), dumpJson(config));
    serveSignedStandInCore(base_.path(), coreServer_);
    launcher_.emplace(Launch{.base = base_.path(), .exe = VESK_SIGNED_EXE, .env = {"VESK_NOELEVATE=1"}});
    ASSERT_TRUE(launcher_->waitReady());
  }
  ~Session() override {
    launcher_.reset();
    // Whatever the scenario left: core mode, routing cores, the game.
    for (pid_t pid : processesWith(base_.path().string())) kill(pid, SIGKILL);
  }

  Json state() {
    auto r = launcher_->client(10s).Get("/api/state");
    if (!r || r->status != 200) return Json::object();
    auto doc = parseJson(r->body);
    return doc ? *doc : Json::object();
  }
  Json waitCheck(std::chrono::seconds limit) {
    Json s;
    test::waitUntil(
        [&] {
          s = state();
          return s.contains("check") && !s["check"].value("running", true);
        },
        limit);
    return s["check"];
  }
  // Check, then play on the node the check offers; true once the session runs.
  bool startSession() {
    if (auto r = launcher_->client().Post("/api/check"); !r || r->status != 200) return false;
    const Json check = waitCheck(60s);
    if (check.value("selected", "") != "n1") {
      ADD_FAILURE() << "check: " << dumpJson(check);
      return false;
    }
    auto r = launcher_->client().Post("/api/play");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "play: " << (r ? r->body : httplib::to_string(r.error()));
      return false;
    }
    return test::waitUntil(
        [&] {
          const Json t = state()["tunnel"];
          return t.value("state", "") == "running" && t.value("game", false);
        },
        40s);
  }
  std::string ctl() const { return (base_.path() / "VESK Launcher" / "run" / "core").string(); }
  std::vector<pid_t> coreMode() const { return processesWith("--ctl=" + ctl()); }
  // The routing core of this test's core mode; an elevated core mode runs it from its own folder.
  std::vector<pid_t> tunCore() const {
    std::vector<pid_t> found;
    for (const pid_t mode : coreMode())
      for (const pid_t p : processesWith("run -c "))
        if (parentOf(p) == mode) found.push_back(p);
    return found;
  }
  static pid_t parentOf(pid_t pid) {
    const std::string stat = vesk::test::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return close == std::string::npos ? 0 : static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  }
  static bool running(pid_t pid) {
    const auto all = processesWith("run -c ");
    return std::find(all.begin(), all.end(), pid) != all.end();
  }

  vesk::test::TempDir base_;
  fakes::LoopbackHttp coreServer_;
  fakes::FakeGameServer game_;
  std::optional<LauncherProcess> launcher_;
};

TEST_F(Session, RoutingCoreDyingMidSessionShowsRouteStopped) {
  start(Json::array({node(1, false)}));
  ASSERT_TRUE(startSession()) << dumpJson(state()["tunnel"]);
  const auto cores = tunCore();
  ASSERT_EQ(cores.size(), 1u) << "one routing core under core mode";
  kill(cores[0], SIGKILL);

  Json s;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        s = state();
        return s["tunnel"].value("state", "") == "error";
      },
      20s))
      << dumpJson(s["tunnel"]);
  bool noticed = false;
  for (const auto& n : s["notices"])
    if (n.value("title", "") == "Маршрут остановлен" && n.value("type", "") == "error") noticed = true;
  EXPECT_TRUE(noticed) << dumpJson(s["notices"]);
  EXPECT_FALSE(s["tunnel"].value("error", "").empty());
  EXPECT_TRUE(test::waitUntil([&] { return coreMode().empty(); }, 10s)) << "core mode ends after its core";
  // Nothing hangs: the stop answers at once now that nothing runs.
  const auto before = std::chrono::steady_clock::now();
  auto stop = launcher_->client(15s).Post("/api/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

// The launcher waits out core mode's own stop (5 s for the core, then 5 s after killing it) first.
TEST_F(Session, CoreModeIgnoringStopFlagIsKilledAfterAboutTwelveSeconds) {
  start(Json::array({node(1, false)}));
  ASSERT_TRUE(startSession()) << dumpJson(state()["tunnel"]);
  const auto mode = coreMode();
  ASSERT_EQ(mode.size(), 1u);
  const auto cores = tunCore();
  // Frozen, core mode never sees "stop.flag".
  kill(mode[0], SIGSTOP);

  const auto before = std::chrono::steady_clock::now();
  auto stop = launcher_->client(30s).Post("/api/stop");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(stop) << httplib::to_string(stop.error());
  EXPECT_EQ(stop->status, 200);
  EXPECT_GT(took, 11s);
  EXPECT_LT(took, 16s);
  EXPECT_TRUE(test::waitUntil([&] { return coreMode().empty(); }, 5s)) << "core mode killed";
  EXPECT_NE(launcher_->log().find("tun: ядро не ответило на остановку"), std::string::npos);
  EXPECT_EQ(state()["tunnel"].value("state", ""), "idle");
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_TRUE(test::waitUntil([&] { return !running(cores[0]); }, 5s)) << "the routing core goes with its core mode";
}

// Answers "/route" with 200 plus N for a connection from 127.0.1.N, else 200: each node's core
// sends from its own address, so a target's status names the core that carried the request.
class RouteEcho {
 public:
  RouteEcho() {
    http_.http.Get("/route", [](const httplib::Request& req, httplib::Response& res) {
      constexpr std::string_view prefix = "127.0.1.";
      res.status = 200;
      if (req.remote_addr.starts_with(prefix)) res.status += std::stoi(req.remote_addr.substr(prefix.size()));
    });
    http_.start();
  }
  std::string url() const { return http_.url("/route"); }

 private:
  fakes::LoopbackHttp http_;
};

TEST(ManyNodes, HalfNeverStartingLeaveNoProbeCoreOrFolder) {
  vesk::test::TempDir base;
  fakes::FakeGameServer game;
  RouteEcho echo;
  Json nodes = Json::array();
  for (int i = 1; i <= 50; ++i) {
    Json n = node(i, i % 2 == 0);
    n["outbound"]["inet4_bind_address"] = "127.0.1." + std::to_string(i);
    nodes.push_back(n);
  }
  // Generous limits: the measurements must pass however busy the machine is.
  const Json config = {
      {"server", {{"address", "127.0.0.1"}, {"port", game.port()}}},
      {"check", {{"targets", Json::array({{{"name", "Vesk"}, {"group", "Vesk"},
                                           {"url", "http://{address}:{port}/info.json"}, {"required", true}},
                                          {{"name", "Маршрут"}, {"group", "Тест"}, {"url", echo.url()}}})},
                 {"timeoutMs", 20000}}},
      {"warp", {{"enabled", false}}},
      {"nodes", nodes},
  };
  writeLoopbackConfig(base.path(), dumpJson(config));
  LauncherProcess launcher({.base = base.path(), .env = {std::string("VESK_SINGBOX=") + VESK_FAKECORE}});
  ASSERT_TRUE(launcher.waitReady());
  ASSERT_EQ(launcher.client().Post("/api/check")->status, 200);

  const fs::path run = base.path() / "VESK Launcher" / "run";
  size_t peakCores = 0;
  Json check;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        peakCores = std::max(peakCores, processesWith(run.string() + "/probe-").size());
        auto r = launcher.client().Get("/api/check");
        auto doc = r ? parseJson(r->body) : Result<Json>(fail("no answer"));
        if (!doc || doc->value("running", true)) return false;
        check = *doc;
        return true;
      },
      180s));
  std::printf("nodes: %zu probe cores at most at once\n", peakCores);
  // A node whose core never starts fails; every other passes, measured through its own core.
  int results = 0;
  for (const auto& r : check["results"]) {
    const std::string id = r.value("id", "");
    if (!id.starts_with("n")) continue;
    ++results;
    const int i = std::stoi(id.substr(1));
    if (i % 2 == 0) {
      EXPECT_FALSE(r.value("ok", true)) << dumpJson(r);
      EXPECT_TRUE(r.value("error", "").starts_with("Ошибка узла: ядро не запустилось")) << dumpJson(r);
      continue;
    }
    EXPECT_TRUE(r.value("ok", false)) << dumpJson(r);
    const Json targets = r.value("targets", Json::array());
    const auto route = std::find_if(targets.begin(), targets.end(),
                                    [](const Json& t) { return t.value("name", "") == "Маршрут"; });
    ASSERT_NE(route, targets.end()) << dumpJson(r);
    EXPECT_EQ(route->value("status", 0), 200 + i) << id << " measured through another core: " << dumpJson(r);
  }
  EXPECT_EQ(results, 50) << dumpJson(check);
  EXPECT_TRUE(test::waitUntil([&] { return processesWith(run.string()).empty(); }, 10s)) << "every probe core ended";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run))
    if (e.path().filename().string().starts_with("probe-") || e.path().filename().string().starts_with("check-"))
      left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size() << " probe folders or files left, first " << left.front();
  EXPECT_TRUE(launcher.alive());
}

}  // namespace
}  // namespace vesk::faults
