#include "redm/redm.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/log.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/helpers.h"
#include "support/fixtures.h"
#include "util/strings.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;
using test::spit;

void setRedMPath(const std::string& path) {
  updateSettings([&](Settings& s) { s.RedMPath = path; });
}

class Game : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    // The launch test's expected arguments rest on these defaults. A fatal failure here keeps the
    // test body from running on an unset configuration.
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    config_ = *c;
    publishConfig(config_, "встроенный");
  }
  fs::path local() const { return data_.base(); }
  // An empty file standing in for a game executable.
  fs::path touch(const fs::path& relative) const {
    // Callers pass nested paths whose folders do not exist yet, so spit has to create the parents.
    spit(local() / relative, "");
    return local() / relative;
  }

  RemoteConfig config_;
};

// The standard place stays empty until late in the test. Until then an empty result shows that the
// setting itself led nowhere.
TEST_F(Game, FindTakesTheSettingThenTheStandardPlace) {
  EXPECT_EQ(findRedM(), "") << "nothing anywhere";

  const auto inFolder = touch("Games/RedM/RedM.exe");
  setRedMPath((local() / "Games/RedM").string());
  EXPECT_EQ(findRedM(), inFolder.string()) << "a folder setting means the RedM.exe inside it";

  const auto other = touch("Games/game.exe");
  setRedMPath(other.string());
  EXPECT_EQ(findRedM(), other.string()) << "any existing file named by the setting is taken as it is";

  setRedMPath((local() / "Games/Empty").string());
  fs::create_directories(local() / "Games/Empty");
  EXPECT_EQ(findRedM(), "") << "a folder without RedM.exe";

  // The setting still names the folder without a game, so this result can come only from the
  // fallback.
  const auto standard = touch("RedM/RedM.exe");
  EXPECT_EQ(findRedM(), standard.string()) << "the standard place after a useless setting";
  setRedMPath((local() / "missing/RedM.exe").string());
  EXPECT_EQ(findRedM(), standard.string()) << "a missing file falls through to the standard place";
}

// A valid name starts with "redm" and ends with ".exe" in any letter case: "MyRedM.exe" fails at
// the start, "redm.exe.txt" at the end.
TEST_F(Game, ValidNamesAreExistingRedmExeFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"RedM.exe", true},  {"redm_old.exe", true}, {"REDM-2.EXE", true},    {"redm", false},
      {"game.exe", false}, {"MyRedM.exe", false},  {"redm.exe.txt", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(validRedM(touch(fs::path("v") / name).string()), valid) << name;
  fs::create_directories(local() / "dir/redm.exe");
  EXPECT_FALSE(validRedM((local() / "dir/redm.exe").string())) << "a folder";
  EXPECT_FALSE(validRedM((local() / "nothing/RedM.exe").string())) << "missing";
  EXPECT_FALSE(validRedM(""));
}

// The result stops at the first RedM.exe that ends a name, even inside a longer one:
// "RedM.exe.bak\RedM.exe" is cut before ".bak". A bare file name without a folder gives nothing.
TEST(RedmCommand, FindsThePathInProtocolHandlerValues) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("C:\Games\RedM\RedM.exe" "%1")", R"(C:\Games\RedM\RedM.exe)"},
      {R"(C:\Games\RedM\RedM.exe %1)", R"(C:\Games\RedM\RedM.exe)"},
      {"\r\nHKEY_CURRENT_USER\\Software\\Classes\\redm\\shell\\open\\command\r\n    (Default)    REG_SZ    "
       "\"C:\\Users\\p\\AppData\\Local\\RedM\\RedM.exe\" \"%1\"\r\n\r\n",
       R"(C:\Users\p\AppData\Local\RedM\RedM.exe)"},
      {R"("C:\Program Files\REDM\redm.EXE" -launch "%1")", R"(C:\Program Files\REDM\redm.EXE)"},
      {R"(D:\redm\RedM.exe.bak\RedM.exe %1)", R"(D:\redm\RedM.exe)"},
      {R"("  C:\x\RedM.exe" "%1")", R"(C:\x\RedM.exe)"},
      {R"(C:\x\RedM.exe "C:\y\RedM.exe")", R"(C:\x\RedM.exe)"},
      {R"("C:\Games\other.exe" "%1")", ""},
      {R"("RedM.exe" "%1")", ""},
      {"", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(redmFromCommand(value), want) << value;
}

TEST(RedmRegistry, LinuxHasNone) { EXPECT_EQ(redmFromRegistry(), ""); }

// The root counts as the first level, so with a depth of 5 the folder 1/2/3/4 is still read and
// 1/2/3/4/5 is not.
TEST(ScanDir, WalksFiveLevelsInNameOrderSkippingSystemFoldersAndLinks) {
  test::TempDir tmp;
  const auto root = tmp.path();
  auto put = [&](const std::string& relative) {
    spit(root / relative, "");
    return (root / relative).string();
  };
  EXPECT_EQ(scanDir(root.string(), 5), "");

  put("Windows/RedM.exe");
  put("a/NODE_MODULES/RedM.exe");
  put("winsxs/RedM.exe");
  put("$Recycle.Bin/RedM.exe");
  put("System Volume Information/RedM.exe");
  put("1/2/3/4/5/RedM.exe");
  test::TempDir elsewhere;
  spit(elsewhere.path() / "RedM.exe", "");
  fs::create_directory_symlink(elsewhere.path(), root / "0link");
  EXPECT_EQ(scanDir(root.string(), 5), "") << "skipped names, a link and the sixth level";

  const auto deepest = put("1/2/3/4/redm.EXE");
  EXPECT_EQ(scanDir(root.string(), 5), deepest) << "the fifth level, any letter case";
  EXPECT_EQ(scanDir(root.string() + "/", 5), deepest) << "a trailing separator changes nothing";
  EXPECT_EQ(scanDir(root.string(), 4), "");

  // The folder "0" sorts before "0a" and "1", so its file wins over both the later sibling and the
  // deeper match.
  const auto first = put("0/RedM.exe");
  put("0a/RedM.exe");
  EXPECT_EQ(scanDir(root.string(), 5), first) << "name order, depth first";
  EXPECT_EQ(scanDir((root / "missing").string(), 5), "");
}

TEST_F(Game, ScanFindsTheGameBelowTheLocalFolder) {
  EXPECT_EQ(scanForRedM(), "");
  const auto game = touch("Programs/Games/Rockstar/RedM.exe");
  EXPECT_EQ(scanForRedM(), game.string());
  // The file is not called RedM.exe, so the walk could not have returned it; it comes from the
  // setting.
  setRedMPath(touch("set/game.exe").string());
  EXPECT_EQ(scanForRedM(), (local() / "set/game.exe").string()) << "what findRedM finds comes first";
}

// A stand-in game that records its arguments, one per line, and its working folder.
fs::path standInGame(const fs::path& folder) {
  const fs::path exe = folder / "RedM.exe";
  // The arguments go to a temporary name and are then renamed, so a waiting test does not read a
  // half-written list. The working folder is written first and is complete once args.txt exists.
  spit(exe,
       "#!/bin/sh\n"
       "dir=$(dirname \"$0\")\n"
       "pwd > \"$dir/cwd.txt\"\n"
       "printf '%s\\n' \"$@\" > \"$dir/args.tmp\"\n"
       "mv \"$dir/args.tmp\" \"$dir/args.txt\"\n");
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

std::string waitForArgs(const fs::path& folder) {
  // Gives up after 250 × 20 ms = 5 s, so a game that did not start fails the comparison instead of
  // hanging the test.
  for (int i = 0; i < 250 && !fs::exists(folder / "args.txt"); ++i) std::this_thread::sleep_for(20ms);
  std::string args = slurp(folder / "args.txt");
  // Without this, the wait after the next launch would end at once on the old arguments.
  fs::remove(folder / "args.txt");
  return args;
}

TEST_F(Game, LaunchPassesTheConfiguredArguments) {
  EXPECT_EQ(launchRedM().error().text, "RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках");

  openLog("launcher.log");
  // The blank in the folder name shows that the path reaches the system as one piece.
  const fs::path folder = local() / "Game Folder";
  fs::create_directories(folder);
  setRedMPath(standInGame(folder).string());
  ASSERT_TRUE(launchRedM());
  EXPECT_EQ(waitForArgs(folder),
            "+set\ncl_veskLauncher\n1\n+set\ncl_veskLauncherVer\n1.5.1\n+set\ncl_veskLauncherToken\n" +
                config_.Marker.Token + "\n+connect\n192.0.2.10:30120\n");
  EXPECT_EQ(trimSpace(slurp(folder / "cwd.txt")), folder.string()) << "the game's own folder";
  EXPECT_NE(slurp(local() / "VESK Launcher/logs/launcher.log")
                .find("redm: запуск " + (folder / "RedM.exe").string() + " +set cl_veskLauncher 1 +set"),
            std::string::npos);

  // Switching the marker off drops the three +set groups and leaves the connect arguments.
  RemoteConfig unmarked = config_;
  unmarked.Marker.Enabled = false;
  publishConfig(unmarked, "встроенный");
  ASSERT_TRUE(launchRedM());
  EXPECT_EQ(waitForArgs(folder), "+connect\n192.0.2.10:30120\n");

  // With the marker still off, the first three elements go as one group. "two words" must arrive
  // as a single argument, and both placeholders in one element are replaced.
  unmarked.RedM.Args = {"+set", "cl_veskLauncherVer", "{version}", "two words", "{address}:{port}",
                        "+set", "cl_veskLauncherX"};
  publishConfig(unmarked, "встроенный");
  ASSERT_TRUE(launchRedM());
  EXPECT_EQ(waitForArgs(folder), "two words\n192.0.2.10:30120\n+set\ncl_veskLauncherX\n")
      << "a group of three is left out; a +set without a third element stays";

  unmarked.Marker.Enabled = true;
  publishConfig(unmarked, "встроенный");
  ASSERT_TRUE(launchRedM());
  EXPECT_EQ(waitForArgs(folder),
            "+set\ncl_veskLauncherVer\n1.5.1\ntwo words\n192.0.2.10:30120\n+set\ncl_veskLauncherX\n");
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
  test::TempDir tmp;
  test::GameProcess game(tmp.path(), "RedM-Test.exe");
  EXPECT_TRUE(gameRunning());
}

}  // namespace
}  // namespace vesk
