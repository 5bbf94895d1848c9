// The executable's start-up: data directory layout, banner, log mirror and rotation, bad flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/launcher/launcher_process.h"
#include "support/testenv.h"

namespace vesk {
namespace {

using test::runToEnd;
using test::slurp;
using test::TempDir;

// Runs the launcher until its banner is in the log, then ends it.
test::ProgramRun runUntilBanner(const TempDir& base, const std::string& debug) {
  auto log = base.path() / "VESK Launcher" / "logs" / "launcher.log";
  return runToEnd({.base = base.path(), .env = {"VESK_DEBUG=" + debug}},
                  [&] { return slurp(log).find("==== VESK") != std::string::npos; });
}

TEST(Startup, LaysOutDataDirectoryAndWritesBanner) {
  TempDir base;
  auto run = runUntilBanner(base, "");
  auto data = base.path() / "VESK Launcher";
  for (const char* sub : {"logs", "run", "core"}) EXPECT_TRUE(std::filesystem::is_directory(data / sub)) << sub;
  std::string log = slurp(data / "logs" / "launcher.log");
  EXPECT_NE(log.find(" ==== VESK Launcher 1.5.1 (linux/amd64) exe=/"), std::string::npos) << log;
  // "YYYY-MM-DD HH:MM:SS.mmm " before every message.
  EXPECT_EQ(log.size() > 24 ? log[4] : 0, '-');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[19], '.');
  EXPECT_EQ(log[23], ' ');
  EXPECT_EQ(run.err, "") << "nothing on stderr without VESK_DEBUG";
}

TEST(Startup, MirrorsLogToStderrWithDebug) {
  TempDir base;
  auto run = runUntilBanner(base, "1");
  EXPECT_NE(run.err.find("==== VESK Launcher 1.5.1"), std::string::npos);
}

TEST(Startup, BadFlagEndsWithStatusTwoAndUsage) {
  TempDir base;
  auto run = runToEnd({.base = base.path(), .args = {"---port", "1"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("bad flag syntax: ---port\nUsage of ")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(base.path() / "VESK Launcher" / "logs" / "launcher.log"));
}

TEST(Startup, RotatesLogOnlyAboveFourMiB) {
  for (std::uintmax_t size : {4'194'304ull, 4'194'305ull}) {
    TempDir base;
    auto logs = base.path() / "VESK Launcher" / "logs";
    test::spit(logs / "launcher.log", std::string(size, 'x'));
    runUntilBanner(base, "");
    bool rotated = size > 4'194'304;
    EXPECT_EQ(std::filesystem::exists(logs / "launcher.log.1"), rotated) << size;
    auto now = std::filesystem::file_size(logs / "launcher.log");
    EXPECT_EQ(now > size, !rotated) << size;
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(logs / "launcher.log.1"), size);
    }
  }
}

TEST(Startup, CoreModeWritesNoBanner) {
  TempDir base;
  // An absolute POSIX path given as a separate argument would be dropped by the filter
  // (it begins with "/"), so the value goes after "=".
  auto run = runToEnd({.base = base.path(), .args = {"--core", "--ctl=" + base.path().string()}});
  // As root, core mode would run elevated, which the product built without a release key refuses
  // before it writes anything.
  EXPECT_EQ(run.status, geteuid() == 0 ? 1 : 0);
  auto logs = base.path() / "VESK Launcher" / "logs";
  EXPECT_FALSE(std::filesystem::exists(logs / "launcher.log"));
  EXPECT_EQ(slurp(logs / "core.log").find("===="), std::string::npos);
}

}  // namespace
}  // namespace vesk
