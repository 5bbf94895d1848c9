// A data directory the launcher cannot write: it still runs and serves the page, and settings
// changed on the page live in memory while the file stays as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "faults/harness.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test::slurp;
using vesk::test::spit;

constexpr int kNoMountNamespace = 99;

TEST(ReadOnlyDataDir, LauncherRunsAndKeepsSettingsInMemory) {
  vesk::test::TempDir base, tools;
  const fs::path data = base.path() / "VESK Launcher";
  writeLoopbackConfig(base.path());
  const std::string stored = R"({"redmPath": "/games/old/RedM.exe", "autoCheck": false, "closeOnPlay": true})";
  spit(data / "settings.json", stored);

  // ui.json cannot be written, so the page's address is taken from the page the window is given
  // (in a folder of its own under the temporary folder, the data folder being read-only): a
  // stand-in browser records its command line and stays open.
  const fs::path argsFile = tools.path() / "browser-args";
  spit(tools.path() / "bin" / "chromium",
       "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.string() + ".tmp'\nmv '" + argsFile.string() + ".tmp' '" +
           argsFile.string() + "'\nwhile :; do sleep 1; done\n");
  chmod((tools.path() / "bin" / "chromium").c_str(), 0755);

  Launch launch{.base = base.path(),
                .args = {"--port", "0"},
                .env = {"PATH=" + (tools.path() / "bin").string() + ":" + std::getenv("PATH"),
                        "TMPDIR=" + tools.path().string()}};
  const bool root = geteuid() == 0;
  if (root) {
    // Permission bits do not stop root: the folder becomes a read-only mount that only the
    // launcher (and its children) see.
    launch.beforeExec = [data] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(data.c_str(), data.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        _exit(kNoMountNamespace);
    };
  } else {
    for (const auto& e : fs::recursive_directory_iterator(data)) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions(data, fs::perms::owner_write, fs::perm_options::remove);
  }
  LauncherProcess launcher(launch);
  struct Cleanup {
    fs::path tools, data;
    bool root;
    ~Cleanup() {
      for (pid_t pid : processesWith(tools.string())) kill(pid, SIGKILL);
      if (!root) fs::permissions(data, fs::perms::owner_write, fs::perm_options::add);
    }
  } cleanup{tools.path(), data, root};

  std::string address;
  const bool opened = test::waitUntil(
      [&] {
        if (launcher.waitExit(0ms) == kNoMountNamespace) return true;
        const std::string args = slurp(argsFile);
        const std::string address = vesk::test::windowPageAddress(args.substr(0, args.find('\n')));
        std::smatch m;
        if (!std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?c=([0-9a-f]{32}))"))) return false;
        // The window's code, traded for the token as the page does.
        httplib::Client page("127.0.0.1", std::stoi(m[1]));
        auto session = page.Post("/api/session", httplib::Headers{{"X-Code", m[2].str()}}, "", "text/plain");
        const auto doc = parseJson(session ? session->body : std::string());
        if (!doc || !doc->is_object() || !doc->contains("token")) return false;
        launcher.setAddress(std::stoi(m[1]), doc->value("token", ""));
        return true;
      },
      15s);
  if (launcher.port() == 0 && !launcher.alive()) GTEST_SKIP() << "no mount namespace for a read-only folder here";
  ASSERT_TRUE(opened) << "no window opened";

  EXPECT_FALSE(fs::exists(data / "run" / "ui.json"));
  auto c = launcher.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto shown = parseJson(c.Get("/api/settings")->body);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->value("redmPath", ""), "/games/old/RedM.exe") << "read from the read-only file";

  auto saved = c.Post("/api/settings", R"({"redmPath": "/games/new/RedM.exe", "autoCheck": false, "forceProxy": true})",
                      "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  auto now = parseJson(c.Get("/api/state")->body);
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["settings"].value("redmPath", ""), "/games/new/RedM.exe");
  EXPECT_TRUE((*now)["settings"].value("forceProxy", false));
  EXPECT_EQ(slurp(data / "settings.json"), stored) << "the file stays as it was";
  EXPECT_TRUE(launcher.alive());
}

}  // namespace
}  // namespace vesk::faults
