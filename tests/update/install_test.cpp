// Installation: file replacement, clean-up of set-aside files, the hand-over to the installed
// copy, shortcuts, and uninstall, with copies of the real executable and a temporary LOCALAPPDATA.
#include <gtest/gtest.h>

#include <regex>

#include "app/app.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/launcher/launcher_process.h"
#include "update/install.h"
#include "util/strings.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;
using test::spit;

// Sorts the names because directory_iterator gives them in no fixed order; the tests can then
// compare a whole folder with a literal list. A folder that does not exist makes the iterator
// throw.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the names made of base, a dot, ten or more digits and ".old". For base "prog",
// "prog.1715000000000000000.old" counts and "prog.12.old" does not.
int countSetAside(const fs::path& dir, const std::string& base) {
  // The inner replacement puts a backslash before each character of base that is special in a
  // regex; without it the dot of "a.exe" would match any character. regex_match below needs the
  // whole name to fit, not a part of it.
  const std::regex form(std::regex_replace(base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"(\.[0-9]{10,}\.old)");
  int n = 0;
  for (const auto& name : namesIn(dir)) n += std::regex_match(name, form);
  return n;
}

TEST(InstallPaths, SamePathIgnoresCaseAndRedundantParts) {
  test::TempDir tmp;
  spit(tmp.path() / "real" / "app.exe", "x");
  // The link leads to the folder and not to the file, so the link case passes only if the
  // directory part of a path is resolved too.
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  struct Case {
    fs::path a, b;
    bool same;
  } cases[] = {
      {"/a/b/VESK Launcher.exe", "/a/b/vesk launcher.EXE", true},
      {"/a/./b//c/../VESK Launcher.exe", "/a/b/VESK Launcher.exe", true},
      {"/a/b/VESK Launcher.exe", "/a/c/VESK Launcher.exe", false},
      {"/a/b/VESK Launcher.exe", "/a/b/VESK Launcher.exe.new", false},
      {tmp.path() / "link" / "app.exe", tmp.path() / "real" / "app.exe", true},  // one file through a link
      {"", tmp.path() / "real" / "app.exe", false},
  };
  // The empty path is the edge case: compared with a real file it must give false, not an error.
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(InstallPaths, InstallFolderFollowsLocalAppData) {
  test::DataDir data;
  EXPECT_EQ(installDir(), data.base() / "Programs" / "VESK Launcher");
  EXPECT_EQ(installExe(), data.base() / "Programs" / "VESK Launcher" / "VESK Launcher.exe");
  // Without LOCALAPPDATA there is no place to install to. Both functions must then give an empty
  // path, not a relative "Programs/..." that would depend on the current folder.
  const test::ScopedEnv noLocal("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(installDir(), fs::path());
  EXPECT_EQ(installExe(), fs::path());
}

// Replaces a program's file while a process runs from it. The copy of /bin/sleep gives a real
// executable under a name of the test's own.
TEST(ReplaceFile, ReplacesTheExecutableOfARunningProgram) {
  test::TempDir tmp;
  const fs::path prog = tmp.path() / "prog";
  fs::copy_file("/bin/sleep", prog);
  auto running = startProcess(prog, {"30"});
  ASSERT_TRUE(running) << running.error().text;
  // Waits until the process bears the copy's name; only then is the file certainly being executed
  // when it is replaced.
  ASSERT_TRUE(test::waitUntil([&] { return processName(running->pid()) == "prog"; }, 5s));

  spit(tmp.path() / "prog.new", "new version");
  auto r = replaceFile(tmp.path() / "prog.new", prog);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(prog), "new version");
  EXPECT_FALSE(fs::exists(tmp.path() / "prog.new"));
  EXPECT_EQ(countSetAside(tmp.path(), "prog"), 1) << "the old file is set aside under its own name";
  // The swap must not end the process that runs from the old file. It sleeps for 30 s, so it could
  // not have finished by itself yet.
  EXPECT_TRUE(processAlive(running->pid()));
  running->kill();
  running->wait();
}

// Unlike replaceFile, which uses up its source, copyFile works through a staged "target.new" that
// must be gone at the end, and it sets the old target aside in the same way.
TEST(ReplaceFile, CopyStagesBesideTargetAndStaysRunnable) {
  test::TempDir tmp;
  spit(tmp.path() / "source", "#!/bin/sh\nexit 7\n");
  spit(tmp.path() / "target", "old");
  auto r = copyFile(tmp.path() / "source", tmp.path() / "target");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(tmp.path() / "target"), "#!/bin/sh\nexit 7\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "target.new"));
  EXPECT_EQ(countSetAside(tmp.path(), "target"), 1);
  // Running the result shows that the copy can be executed, which equal bytes alone would not;
  // status 7 can only come from the new script.
  auto run = runHidden(tmp.path() / "target", {});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 7);

  auto missing = copyFile(tmp.path() / "absent", tmp.path() / "target");
  EXPECT_FALSE(missing);
}

// The source never exists, so no attempt can succeed. The error has to name the file at fault.
TEST(ReplaceFile, GivingUpLeavesTheTargetInPlace) {
  test::TempDir tmp;
  spit(tmp.path() / "target", "current");
  auto r = replaceFile(tmp.path() / "never-written.new", tmp.path() / "target");  // ~10 s of attempts
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("never-written.new"), std::string::npos) << r.error().text;
  EXPECT_EQ(slurp(tmp.path() / "target"), "current");
  // The full list shows that giving up leaves neither a set-aside copy nor a staged file behind.
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"target"});
}

// A launcher copy under a temporary LOCALAPPDATA and HOME. The test holds the instance lock,
// so that every launcher it starts ends right after installation and clean-up.
class InstallCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Desktop");
    test::writeTestConfig(local_);
    initPaths();
    ASSERT_TRUE(acquireInstanceLock(runDir()));
  }
  void TearDown() override { releaseInstanceLock(); }

  // Runs the program until it ends; its exit status. What it wrote to standard error is kept.
  int run(const fs::path& exe, const std::vector<std::string>& args = {}) {
    const auto ran = test::runToEnd(
        {.base = local_, .exe = exe, .args = args,
         .env = {"HOME=" + home_.string(), "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"}});
    err_ = ran.err;
    return ran.status;
  }
  std::string log() { return slurp(dataDir() / "logs" / "launcher.log"); }
  fs::path desktopEntry() { return home_ / ".local" / "share" / "applications" / "VESK Launcher.desktop"; }
  fs::path desktopShortcut() { return home_ / "Desktop" / "VESK Launcher.desktop"; }
  fs::path marker() { return dataDir() / "shortcuts.1.5.1"; }

  test::TempDir tmp_;
  std::string err_;  // the last run's standard error
  const fs::path local_ = tmp_.path() / "O'Neil \"data\"";  // a quote in the path, as in a user name
  const fs::path home_ = tmp_.path() / "home";
  test::ScopedEnv localVar_{"LOCALAPPDATA", local_.string()};
};

// The copy lies outside the install folder and has no "portable.txt" beside it, which makes it one
// that installs itself.
TEST_F(InstallCopy, ForeignCopyInstallsAndHandsOver) {
  const fs::path downloaded = tmp_.path() / "Downloads" / "vesk-launcher";
  test::copyLauncher(downloaded);
  ASSERT_EQ(run(downloaded), 0);

  const fs::path installed = local_ / "Programs" / "VESK Launcher" / "VESK Launcher.exe";
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(slurp(installed), slurp(VESK_EXE));
  EXPECT_NE(log().find("install: " + downloaded.string() + " -> " + installed.string()), std::string::npos) << log();
  // The installed copy started: its own banner, then it meets the held lock and ends.
  EXPECT_TRUE(test::waitUntil([&] { return log().find("уже запущен") != std::string::npos; }, 10s)) << log();
  EXPECT_NE(log().find("exe=" + installed.string()), std::string::npos);

  // local_ holds double quotes, so the path part "data" must appear in the entry with two
  // backslashes before each of its quotes; the apostrophe stays as it is.
  for (const auto& entry : {desktopEntry(), desktopShortcut()}) {
    const std::string text = slurp(entry);
    // Inside the quoted argument a quote is escaped, and the escape's backslash is escaped again.
    EXPECT_NE(text.find("Exec=\"" + replaceAll(installed.string(), "\"", "\\\\\"") + "\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Comment=Vesk — RedM Roleplay\n"), std::string::npos) << text;
  }
  EXPECT_TRUE(fs::exists(marker()));

  // A second run from the downloads folder sets the installed file aside and replaces it;
  // the installed copy that then starts deletes the set-aside file.
  const std::string before = log();
  ASSERT_EQ(run(downloaded), 0);
  EXPECT_TRUE(test::waitUntil(
      [&] { return namesIn(installed.parent_path()) == std::vector<std::string>{"VESK Launcher.exe"}; }, 10s))
      << ::testing::PrintToString(namesIn(installed.parent_path()));
  // A longer log shows that the second round was appended to the first one's lines.
  EXPECT_GT(log().size(), before.size());
}

TEST_F(InstallCopy, PortableCopyInstallsNothingButCleansSetAsideFiles) {
  const fs::path dir = tmp_.path() / "portable";
  test::copyLauncher(dir / "vesk-launcher");
  // The flag says whether the file survives. Deleted are names made of the launcher's installed
  // name or the running copy's own name, a dot, digits and a lower-case ".old". The first entry,
  // "portable.txt", also makes this copy a portable one.
  const std::pair<const char*, bool> files[] = {
      {"portable.txt", true},
      {"notes.old", true},
      {"VESK Launcher.exe.1715000000000000000.old", false},
      {"vesk-launcher.12.old", false},
      {"12.old", true},
      {"a.b.old", true},
      {"x.12.old.txt", true},
      {"x.12.OLD", true},
      {"x.-12.old", true},
      {"backup.2024.old", true},  // the user's own, beside a copy run from Downloads
      {"setup.exe.1715000000000000000.old", true},
      {"vesk-launcher.1715000000000000000.old", false},
  };
  // All files exist before the single run, so one clean-up has to tell them apart.
  for (const auto& [name, survives] : files) spit(dir / name, "x");
  ASSERT_EQ(run(dir / "vesk-launcher"), 0);
  for (const auto& [name, survives] : files) EXPECT_EQ(fs::exists(dir / name), survives) << name;
  EXPECT_FALSE(fs::exists(local_ / "Programs"));
  EXPECT_FALSE(fs::exists(desktopEntry()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(InstallCopy, InstalledCopyMakesShortcutsOnlyWithoutMarker) {
  const fs::path installed = local_ / "Programs" / "VESK Launcher" / "VESK Launcher.exe";
  test::copyLauncher(installed);
  // Only the marker's existence counts here; its content is arbitrary.
  spit(marker(), "earlier");
  ASSERT_EQ(run(installed), 0);
  EXPECT_FALSE(fs::exists(desktopEntry())) << "the marker of this version exists";
  EXPECT_EQ(log().find("install: "), std::string::npos);

  // Removing the marker is the only change between the two runs, so the shortcuts that appear now
  // are due to it.
  fs::remove(marker());
  ASSERT_EQ(run(installed), 0);
  EXPECT_TRUE(fs::exists(desktopEntry()));
  EXPECT_TRUE(fs::exists(desktopShortcut()));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(log().find("install: "), std::string::npos) << "the installed copy never installs";
}

TEST_F(InstallCopy, UninstallRemovesEverythingAfterTheProcessEnds) {
  const fs::path installed = local_ / "Programs" / "VESK Launcher" / "VESK Launcher.exe";
  test::copyLauncher(installed);
  spit(marker(), "earlier");
  spit(desktopEntry(), "[Desktop Entry]\n");
  spit(desktopShortcut(), "[Desktop Entry]\n");
  ASSERT_EQ(run(installed, {"--uninstall"}), 0);
  EXPECT_NE(err_.find("Vesk Launcher: Лаунчер удалён."), std::string::npos);
  EXPECT_FALSE(fs::exists(desktopEntry()));
  EXPECT_FALSE(fs::exists(desktopShortcut()));
  EXPECT_TRUE(test::waitUntil(
      [&] { return !fs::exists(local_ / "Programs" / "VESK Launcher") && !fs::exists(dataDir()); }, 10s));
  EXPECT_TRUE(fs::exists(local_ / "Programs")) << "only the launcher's own folders go";
}

}  // namespace
}  // namespace vesk
