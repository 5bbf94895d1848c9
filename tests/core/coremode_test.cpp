#include "core/coremode.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/config.h"
#include "core/helpers.h"
#include "platform/platform.h"
#include "singbox/tunconfig.h"
#include "support/testenv.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Core mode as the launcher runs it: the real executable with the core-mode flags, running the
// stand-in routing core on a TUN configuration for a node route.
class CoreMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = data_.base() / "ctl";
    fs::create_directories(ctl_);
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    publishConfig(*c, "встроенный");
    writeConfig("");
  }
  // tun.json for a node whose stand-in core behaves as the knobs say (tests/support/fakecore).
  void writeConfig(const std::string& knobs, fs::path ctl = {}) {
    if (ctl.empty()) ctl = ctl_;
    Candidate node;
    node.Outbound = R"({"type":"socks","server":"127.0.0.1","server_port":1)" +
                    (knobs.empty() ? "" : R"(,"fakecore":)" + knobs) + "}";
    spit(ctl / "tun.json", buildTunConfig(node, ctl / "sing-box.log", {}).value());
  }
  void TearDown() override {
    // A core left running by a failed test.
    if (const auto f = readJsonFile(ctl_ / "core.json"); f.value("state", "") == "running")
      killProcess(f.value("pid", int64_t{0}));
  }

  ChildProcess start(const fs::path& bin = VESK_FAKECORE, int64_t parent = 0, fs::path ctl = {}) {
    if (ctl.empty()) ctl = ctl_;
    ProcessOptions options;
    options.captureOutput = false;
    return startProcess(VESK_EXE,
                        {"--core", "--bin=" + bin.string(), "--config=" + (ctl / "tun.json").string(),
                         "--ctl=" + ctl.string(), "--parent", std::to_string(parent)},
                        options)
        .value();
  }
  std::string state() const { return readJsonFile(ctl_ / "core.json").value("state", ""); }
  bool waitState(const std::string& want, std::chrono::milliseconds limit = 10s) const {
    return waitUntil([&] { return state() == want; }, limit);
  }
  std::string coreLog() const { return slurp(data_.base() / "VESK Launcher/logs/core.log"); }

  DataDirFixture data_;
  fs::path ctl_;
};

TEST_F(CoreMode, RunsUntilANewStopFlagWhateverTheLauncherDoes) {
  spit(ctl_ / "stop.flag", "stop");  // left over from an earlier run
  auto mode = start();
  ASSERT_TRUE(waitState("running")) << slurp(ctl_ / "core.json");

  const auto running = readJsonFile(ctl_ / "core.json");
  const int64_t corePid = running.value("pid", int64_t{0});
  EXPECT_GT(corePid, 0);
  EXPECT_TRUE(processAlive(corePid));
  EXPECT_FALSE(fs::exists(ctl_ / "stop.flag"));
  EXPECT_TRUE(fs::is_directory(ctl_ / "sb"));
  // The core writes its start line into its log file, after the pre-start line.
  EXPECT_TRUE(std::regex_search(slurp(ctl_ / "sing-box.log"),
                                std::regex(R"(INFO sing-box pre-started \(.*\)\n.* INFO sing-box started \()")))
      << slurp(ctl_ / "sing-box.log");
  EXPECT_TRUE(fs::exists(ctl_ / "sing-box.stderr.log"));
  EXPECT_NE(coreLog().find("core: работает, pid=" + std::to_string(corePid)), std::string::npos);

  // Parent 0: no launcher to watch, so only the flag or the core's end stops it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(state(), "running");

  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
  const std::string text = slurp(ctl_ / "core.json");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"re(\{"state":"stopped","pid":0,"updated":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re")))
      << text;
  EXPECT_FALSE(processAlive(corePid));
  EXPECT_FALSE(fs::exists(ctl_ / "stop.flag"));
  EXPECT_FALSE(fs::exists(ctl_ / "core.json.tmp"));
  EXPECT_NE(coreLog().find("core: остановка: запрос лаунчера"), std::string::npos);
}

TEST_F(CoreMode, EarlyExitReportsTheExitStatusAndTheOutputTail) {
  writeConfig(R"({"exit": "FATAL 1\nFATAL 2\nFATAL 3\nFATAL 4\nFATAL 5\nFATAL 6\nFATAL 7", "exit_after_ms": 300})");
  auto mode = start();
  ASSERT_EQ(mode.wait(10s), 0);
  const auto f = readJsonFile(ctl_ / "core.json");
  EXPECT_EQ(f.value("state", ""), "error");
  EXPECT_EQ(f.value("pid", -1), 0);
  EXPECT_EQ(f.value("error", ""), "ядро завершилось (exit status 1): FATAL 2 | FATAL 3 | FATAL 4 | FATAL 5 | FATAL 6 | FATAL 7");
}

// The tunnel's configuration passes the core's check but fails when it starts: a DNS server
// that dials through an option-less direct outbound.
TEST_F(CoreMode, StartFailureEndsInErrorWithTheCoresText) {
  Json tun = Json::parse(slurp(ctl_ / "tun.json"));
  tun["dns"]["servers"][1]["detour"] = "direct";
  spit(ctl_ / "tun.json", tun.dump(2));
  auto mode = start();
  ASSERT_EQ(mode.wait(10s), 0);
  const auto f = readJsonFile(ctl_ / "core.json");
  EXPECT_EQ(f.value("state", ""), "error");
  EXPECT_EQ(f.value("error", ""),
            "ядро завершилось (exit status 1): FATAL start service: start dns/udp[dns-direct]: detour to an empty "
            "direct outbound makes no sense");
}

// A core that dies after its start line; its tail joins its own log and its output.
TEST_F(CoreMode, CoreEndingWhileRunningIsAnError) {
  const std::string body = "echo 'INFO sing-box started' >> \"" + (ctl_ / "sing-box.log").string() +
                           "\"\nsleep 0.5\necho 'FATAL route gone' >&2\nexit 2";
  auto mode = start(scriptCore(data_.base(), body));
  ASSERT_EQ(mode.wait(10s), 0);
  const std::string error = readJsonFile(ctl_ / "core.json").value("error", "");
  EXPECT_TRUE(error.starts_with("ядро остановилось (exit status 2): INFO sing-box started | ")) << error;
  EXPECT_TRUE(error.ends_with("FATAL route gone")) << error;
}

TEST_F(CoreMode, CoreThatCannotStartIsAnError) {
  auto mode = start(data_.base() / "no-such-core");
  ASSERT_EQ(mode.wait(10s), 0);
  const auto f = readJsonFile(ctl_ / "core.json");
  EXPECT_EQ(f.value("state", ""), "error");
  EXPECT_FALSE(f.value("error", "").empty());
}

TEST_F(CoreMode, MissingArgumentsWriteNothing) {
  ProcessOptions options;
  options.captureOutput = false;
  auto mode = startProcess(VESK_EXE, {"--core", "--ctl=" + ctl_.string()}, options).value();
  ASSERT_EQ(mode.wait(10s), 0);
  EXPECT_FALSE(fs::exists(ctl_ / "core.json"));
  EXPECT_NE(coreLog().find("core: старт bin= cfg= parent=0"), std::string::npos);
}

// Waits out the real 20 s grace: the one guarantee that no tunnel outlives launcher and game.
// Two core modes at once: one whose launcher (a process running our executable's name) ends,
// and one whose launcher id belongs to another program from the start, as after a reuse of the
// id, which counts as no launcher at all.
TEST_F(CoreMode, LauncherGoneAndNoGameStopsTheCoreAfterTheGrace) {
  GameProcess launcher(data_.base(), fs::path(VESK_EXE).filename().string());
  auto stranger = startProcess("sleep", {"600"}).value();
  const fs::path otherCtl = data_.base() / "ctl2";
  fs::create_directories(otherCtl);
  writeConfig("", otherCtl);
  auto mode = start(VESK_FAKECORE, launcher.pid());
  auto other = start(VESK_FAKECORE, stranger.pid(), otherCtl);
  ASSERT_TRUE(waitState("running"));
  ASSERT_TRUE(waitUntil([&] { return readJsonFile(otherCtl / "core.json").value("state", "") == "running"; }, 10s));
  const auto running = std::chrono::steady_clock::now();
  launcher.kill();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_EQ(mode.wait(40s), 0);
  EXPECT_GT(std::chrono::steady_clock::now() - gone, 19s);
  EXPECT_EQ(state(), "stopped");
  EXPECT_NE(coreLog().find("core: остановка: лаунчер закрыт и игра не запущена"), std::string::npos);

  ASSERT_EQ(other.wait(10s), 0) << "the stranger is still alive, yet no launcher";
  EXPECT_GT(std::chrono::steady_clock::now() - running, 19s);
  EXPECT_EQ(readJsonFile(otherCtl / "core.json").value("state", ""), "stopped");
  EXPECT_TRUE(processAlive(stranger.pid()));
  stranger.kill();
}

// Core mode owns its core: killed without a chance to stop it, it still takes the core along.
TEST_F(CoreMode, KilledCoreModeTakesItsCoreAlong) {
  auto mode = start();
  ASSERT_TRUE(waitState("running"));
  const int64_t corePid = readJsonFile(ctl_ / "core.json").value("pid", int64_t{0});
  ASSERT_TRUE(processAlive(corePid));
  mode.kill();
  mode.wait();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(corePid); }, 5s));
  EXPECT_EQ(state(), "running") << "no final state: nobody was left to write one";
}

// A core that never reports its start is stopped by the flag while core mode still waits for it.
TEST_F(CoreMode, StopFlagEndsACoreThatIsStillStarting) {
  writeConfig(R"({"hang": true})");
  auto mode = start();
  ASSERT_TRUE(waitState("starting"));
  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
  EXPECT_EQ(state(), "stopped");
  EXPECT_FALSE(fs::exists(ctl_ / "stop.flag"));
  EXPECT_NE(coreLog().find("core: остановка: запрос лаунчера"), std::string::npos);
}

TEST(CoreFile, IsCompactJsonInFieldOrderWrittenThroughATwin) {
  TempDir tmp;
  writeCoreFile(tmp.path(), "running", 42, "");
  const std::string running = slurp(tmp.path() / "core.json");
  EXPECT_TRUE(running.starts_with(R"({"state":"running","pid":42,"updated":")")) << running;
  writeCoreFile(tmp.path(), "error", 0, "сбой");
  EXPECT_TRUE(slurp(tmp.path() / "core.json").starts_with(R"({"state":"error","pid":0,"error":"сбой","updated":")"));
  EXPECT_FALSE(fs::exists(tmp.path() / "core.json.tmp"));
}

TEST(RouteRefresh, NothingToRefreshReturnsAtOnce) {
  TempDir tmp;
  auto stop = std::make_shared<StopSignal>();
  refreshProxyRoutes(tmp.path(), stop);  // no resolve.json
  spit(tmp.path() / "resolve.json", R"({"adapter":"VESK","hosts":[],"knownNets":[],"servers":["1.1.1.1"]})");
  refreshProxyRoutes(tmp.path(), stop);
  spit(tmp.path() / "resolve.json", "{broken");
  refreshProxyRoutes(tmp.path(), stop);
  EXPECT_FALSE(stop->fired());
}

TEST(GameProcessName, RedmAndRdr2CountInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"RedM.exe", true},           {"REDM.EXE", true}, {"redm_gtaprocess.exe", true},
      {"RDR2.EXE", true},           {"rdr2.exe", true}, {"MyRedM.exe", false},
      {"rdr2_launcher.exe", false}, {"sleep", false},   {"", false},
  };
  for (const auto& [name, game] : cases) EXPECT_EQ(isGameName(name), game) << name;
}

TEST(GameProcessName, ARunningProcessNamedLikeTheGameIsSeen) {
  TempDir tmp;
  GameProcess game(tmp.path(), "RedM-Test.exe");
  EXPECT_TRUE(gameRunning());
}

}  // namespace
}  // namespace vesk
