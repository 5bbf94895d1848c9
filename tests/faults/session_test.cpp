// A routed game session through the stand-in routing core, and a check over many nodes, with
// the real executable: the routing core dies, core mode stops answering, probe cores never start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "faults/harness.h"
#include "support/fakes/game_server.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::testing::slurp;
using vesk::testing::spit;

Json node(int i, bool hang) {
  Json outbound = {{"type", "direct"}};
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
    const Json config = {
        {"server", {{"address", "127.0.0.1"}, {"port", game_.port()}}},
        {"check", {{"targets", Json::array({{{"name", "Vesk"}, {"group", "Vesk"},
                                             {"url", "http://{address}:{port}/info.json"}, {"required", true}}})},
                   {"timeoutMs", 3000}}},
        {"warp", {{"enabled", false}}},
        // Nothing is looked up outside this machine.
        {"routing", {{"resolveHosts", Json::array()}, {"resolveDNS", Json::array()}}},
        {"nodes", nodes},
    };
    writeLoopbackConfig(base_.path(), dumpJson(config));
    LauncherProcess::Options options;
    options.env = {std::string("VESK_SINGBOX=") + VESK_FAKECORE, "VESK_NOELEVATE=1"};
    launcher_.emplace(base_.path(), options);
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
    eventually(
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
    return eventually(
        [&] {
          const Json t = state()["tunnel"];
          return t.value("state", "") == "running" && t.value("game", false);
        },
        40s);
  }
  std::string ctl() const { return (base_.path() / "VESK Launcher" / "run" / "core").string(); }
  std::vector<pid_t> coreMode() const { return processesWith("--ctl=" + ctl()); }
  std::vector<pid_t> tunCore() const { return processesWith("run -c " + ctl() + "/tun.json"); }

  vesk::testing::TempDir base_;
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
  ASSERT_TRUE(eventually(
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
  EXPECT_TRUE(eventually([&] { return coreMode().empty(); }, 10s)) << "core mode ends after its core";
  // Nothing hangs: the stop answers at once now that nothing runs.
  const auto before = std::chrono::steady_clock::now();
  auto stop = launcher_->client(15s).Post("/api/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST_F(Session, CoreModeIgnoringStopFlagIsKilledAfterAboutSixSeconds) {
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
  EXPECT_GT(took, 5s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(eventually([&] { return coreMode().empty(); }, 5s)) << "core mode killed";
  EXPECT_NE(launcher_->log().find("tun: ядро не ответило на остановку"), std::string::npos);
  EXPECT_EQ(state()["tunnel"].value("state", ""), "idle");
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_TRUE(eventually([&] { return tunCore().empty(); }, 5s)) << "the routing core goes with its core mode";
}

TEST(ManyNodes, HalfNeverStartingLeaveNoProbeCoreOrFolder) {
  vesk::testing::TempDir base;
  fakes::FakeGameServer game;
  Json nodes = Json::array();
  for (int i = 1; i <= 50; ++i) nodes.push_back(node(i, i % 2 == 0));
  const Json config = {
      {"server", {{"address", "127.0.0.1"}, {"port", game.port()}}},
      {"check", {{"targets", Json::array({{{"name", "Vesk"}, {"group", "Vesk"},
                                           {"url", "http://{address}:{port}/info.json"}, {"required", true}}})},
                 {"timeoutMs", 3000}}},
      {"warp", {{"enabled", false}}},
      {"nodes", nodes},
  };
  writeLoopbackConfig(base.path(), dumpJson(config));
  LauncherProcess::Options options;
  options.env = {std::string("VESK_SINGBOX=") + VESK_FAKECORE};
  LauncherProcess launcher(base.path(), options);
  ASSERT_TRUE(launcher.waitReady());
  ASSERT_EQ(launcher.client().Post("/api/check")->status, 200);

  const fs::path run = base.path() / "VESK Launcher" / "run";
  size_t peakCores = 0;
  Json check;
  ASSERT_TRUE(eventually(
      [&] {
        peakCores = std::max(peakCores, processesWith(run.string() + "/probe-").size());
        auto r = launcher.client().Get("/api/check");
        auto doc = r ? parseJson(r->body) : Result<Json>(fail("no answer"));
        if (!doc || doc->value("running", true)) return false;
        check = *doc;
        return true;
      },
      180s));
  std::printf("nodes: %zu probe cores at most at once; check: %s\n", peakCores,
              dumpJson(check.value("summary", Json(""))).c_str());
  // Every node has a result: those whose core never starts fail; of the others, the ones that
  // pass depend on how busy the machine is, so only their count is shown.
  int results = 0, passed = 0;
  for (const auto& r : check["results"]) {
    const std::string id = r.value("id", "");
    if (!id.starts_with("n")) continue;
    ++results;
    const bool hangs = std::stoi(id.substr(1)) % 2 == 0;
    if (hangs) {
      EXPECT_FALSE(r.value("ok", true)) << dumpJson(r);
    }
    if (!hangs && r.value("ok", false)) ++passed;
  }
  std::printf("nodes: %d of 25 starting nodes passed\n", passed);
  EXPECT_EQ(results, 50) << dumpJson(check);
  EXPECT_GT(passed, 0) << dumpJson(check);
  EXPECT_TRUE(eventually([&] { return processesWith(run.string()).empty(); }, 10s)) << "every probe core ended";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run))
    if (e.path().filename().string().starts_with("probe-") || e.path().filename().string().starts_with("check-"))
      left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size() << " probe folders or files left, first " << left.front();
  EXPECT_TRUE(launcher.alive());
}

}  // namespace
}  // namespace vesk::faults
