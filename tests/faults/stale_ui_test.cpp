// A stale ui.json, left by a launcher that died, whose process id now belongs to an unrelated
// program: installing over it asks the dead launcher to quit and must end nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "faults/harness.h"
#include "support/fakes/http_targets.h"
#include "support/testenv.h"

namespace vesk::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test::slurp;
using vesk::test::spit;

TEST(StaleUiJson, InstallingEndsNoUnrelatedProcess) {
  vesk::test::TempDir base, tools;
  writeLoopbackConfig(base.path());
  // The unrelated program that now carries the recorded pid.
  const pid_t bystander = fork();
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "120", nullptr);
    _exit(127);
  }
  spit(base.path() / "VESK Launcher" / "run" / "ui.json",
       R"({"pid":)" + std::to_string(bystander) + R"(,"port":)" +
           std::to_string(std::stoi(fakes::FakeHttpTargets::closedPortURL().substr(17))) + R"(,"token":"0123"})");

  // A downloaded copy outside the install folder, so that it installs itself and hands over.
  const fs::path download = tools.path() / "Downloads" / "VESK Launcher.exe";
  fs::create_directories(download.parent_path());
  fs::copy_file(VESK_EXE, download);
  // The installed copy opens its window: a stand-in browser that just stays open.
  spit(tools.path() / "bin" / "chromium", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  chmod((tools.path() / "bin" / "chromium").c_str(), 0755);

  LauncherProcess installer({.base = base.path(),
                             .exe = download,
                             .args = {},
                             .env = {"HOME=" + tools.path().string(), "XDG_DATA_HOME=" + (tools.path() / "share").string(),
                                     "PATH=" + (tools.path() / "bin").string() + ":" + std::getenv("PATH")}});
  struct Cleanup {
    pid_t bystander;
    fs::path base, tools;
    ~Cleanup() {
      for (pid_t pid : processesWith(base.string())) kill(pid, SIGKILL);
      for (pid_t pid : processesWith(tools.string())) kill(pid, SIGKILL);
      kill(bystander, SIGKILL);
      waitpid(bystander, nullptr, 0);
    }
  } cleanup{bystander, base.path(), tools.path()};

  // The wait for the recorded process lasts about 6 s, then the installed copy is started.
  const auto status = installer.waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the unrelated process still runs";
  EXPECT_EQ(kill(bystander, 0), 0);
  const fs::path installed = base.path() / "Programs" / "VESK Launcher" / "VESK Launcher.exe";
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_NE(slurp(base.path() / "VESK Launcher" / "logs" / "launcher.log").find("install: "), std::string::npos);
}

}  // namespace
}  // namespace vesk::faults
