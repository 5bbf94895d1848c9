// One launcher per logon: a second start signals the first; the install flow's quit request.
#include "server/instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "app/app.h"
#include "support/fakes/loopback_http.h"
#include "support/launcher/launcher_process.h"
#include "platform/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LauncherProcess;
using test::TempDir;

// The data directory of this test process and of the launchers it starts.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override { initPaths(); }
  // A test that answers in the first launcher's place holds the lock until it ends.
  void TearDown() override { releaseInstanceLock(); }
  void writeUiJson(const std::string& text) { test::spit(runDir() / "ui.json", text); }

  TempDir base_;
  test::ScopedEnv local_{"LOCALAPPDATA", base_.path().string()};
};

TEST_F(Instance, SecondStartSignalsTheFirstAndExitsZero) {
  LauncherProcess first({.base = base_.path()});
  ASSERT_TRUE(first.waitReady());
  auto run = test::runToEnd({.base = base_.path(), .env = {"VESK_DEBUG=1"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find(" уже запущен — показываем окно существующего экземпляра\n"), std::string::npos) << run.err;
  EXPECT_FALSE(first.waitExit(100ms)) << "the first launcher must keep running";
}

TEST_F(Instance, SecondStartPostsShowWithTheRecordedToken) {
  // This process holds the lock and answers in the first launcher's place.
  ASSERT_TRUE(acquireSingleInstance());
  std::string method, path, token;
  fakes::LoopbackHttp fake;
  fake.http.Post("/api/show", [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    path = req.path;
    token = req.get_header_value("X-Token");
    res.set_content("\"ok\"\n", "application/json");
  });
  fake.start();
  writeUiJson(fmt::format(R"({{"pid":1,"port":{},"token":"feedface"}})", fake.port()));

  auto run = test::runToEnd({.base = base_.path(), .args = {"--nowindow"}});
  fake.stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(path, "/api/show");
  EXPECT_EQ(token, "feedface");
}

TEST_F(Instance, SecondStartWithoutUiJsonExitsQuietly) {
  ASSERT_TRUE(acquireSingleInstance());
  auto run = test::runToEnd({.base = base_.path(), .args = {"--nowindow"}});
  EXPECT_EQ(run.status, 0);
}

TEST_F(Instance, QuitEndsARunningLauncherAtOnce) {
  LauncherProcess launcher({.base = base_.path()});
  ASSERT_TRUE(launcher.waitReady());
  const auto start = std::chrono::steady_clock::now();
  quitExistingInstance();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the wait ends at the first poll after the exit";
  EXPECT_EQ(launcher.waitExit(1s), 0);
}

TEST_F(Instance, QuitEndsALauncherThatDoesNotAnswerByForce) {
  LauncherProcess launcher({.base = base_.path()});
  ASSERT_TRUE(launcher.waitReady());
  kill(launcher.pid(), SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  quitExistingInstance();
  // The request waits out its 3 s limit, then ten polls pass before the forced end.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(launcher.waitExit(1s), -1) << "ended by a signal";
}

TEST_F(Instance, QuitLeavesAnUnrelatedProcessAlone) {
  // A stale ui.json whose pid now belongs to another program, or to this very process (which
  // runs a launcher's executable name, as the install flow does), and whose port nobody serves.
  auto sleeper = startProcess("sleep", {"30"}, {.workDir = {}, .captureOutput = false});
  ASSERT_TRUE(sleeper);
  for (const int64_t pid : {sleeper->pid(), currentPid()}) {
    writeUiJson(fmt::format(R"({{"pid":{},"port":1,"token":"00"}})", pid));
    quitExistingInstance();
    EXPECT_TRUE(processAlive(pid));
  }
  sleeper->kill();
}

TEST_F(Instance, QuitReturnsAtOnceWithoutAPort) {
  for (const char* text : {"", "not json", R"({"pid":1,"token":"x"})", R"({"pid":1,"port":0,"token":"x"})",
                           R"({"pid":1,"port":"80","token":"x"})"}) {
    if (*text) writeUiJson(text);
    const auto start = std::chrono::steady_clock::now();
    quitExistingInstance();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << text;
  }
}

}  // namespace
}  // namespace vesk
