// The app window and the launcher's lifetime, through the real executable: a stand-in browser
// on PATH records its command line and lives until it is killed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "support/launcher/launcher_process.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::slurp;
using test::spit;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    test::writeTestConfig(tmp_.path());
    // Records its process id and arguments, then becomes a long sleep under the same id.
    spit(bin_ / "chromium", "#!/bin/sh\nprintf '%s\\n' $$ >> '" + (bin_ / "pids").string() +
                                "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (bin_ / "args").string() +
                                "'\nexec sleep 600\n");
    spit(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (bin_ / "opened").string() + "'\n");
    fs::permissions(bin_ / "chromium", fs::perms(0755));
    fs::permissions(bin_ / "xdg-open", fs::perms(0755));
  }
  void TearDown() override {
    launcher_.reset();
    for (const auto& line : linesOf(slurp(bin_ / "pids"))) kill(std::stoi(line), SIGKILL);
  }

  void start(const std::vector<std::string>& args, const std::string& path) {
    started_ = Clock::now();
    launcher_.emplace(test::Launch{.base = tmp_.path(), .args = args, .env = {"PATH=" + path}});
  }
  // Waits for the launcher's exit; its status and the time from start.
  std::pair<int, std::chrono::milliseconds> exitWithin(std::chrono::milliseconds limit) {
    const int status = launcher_->stop(limit);
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)};
  }
  fs::path data() const { return tmp_.path() / "VESK Launcher"; }
  // The page the browser is given: a file in the data folder, by its address.
  std::string openerUrl() const { return "file://" + tmp_.path().string() + "/VESK%20Launcher/run/open.html"; }
  // The single-use code the window's page forwards the browser with, to the control server at port.
  std::string codeInOpener(const std::string& appArgument, int port) const {
    std::smatch code;
    const std::string address = test::windowPageAddress(appArgument);
    EXPECT_TRUE(std::regex_match(address, code, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) +
                                                             "/\\?c=([0-9a-f]{32})")))
        << address;
    return code.size() > 1 ? code[1].str() : std::string();
  }
  std::string log() const { return slurp(data() / "logs" / "launcher.log"); }
  Json uiFile() const {
    test::waitUntil([&] { return fs::exists(data() / "run" / "ui.json"); }, 10s);
    return Json::parse(slurp(data() / "run" / "ui.json"));
  }

  test::TempDir tmp_;
  fs::path bin_;
  std::optional<test::LauncherProcess> launcher_;
  Clock::time_point started_;
};

TEST_F(Lifetime, WithoutWindowOrPageTheLauncherEndsAfterFortySeconds) {
  start({"--nowindow"}, bin_.string() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(uiFile().is_object());
  auto [status, elapsed] = exitWithin(60s);
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed, 43s);
  EXPECT_LE(elapsed, 48s);
  EXPECT_FALSE(fs::exists(bin_ / "pids")) << "no window with nowindow";
  const std::string text = log();
  const auto bye = text.find("ui: окно закрыто, игра не запущена — выход\n");
  ASSERT_NE(bye, std::string::npos) << text;
  EXPECT_NE(text.find(" выход\n", bye), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "run" / "ui.json"));
}

TEST_F(Lifetime, ShowOpensOneWindowAndClosingItEndsTheLauncher) {
  start({}, bin_.string() + ":" + std::getenv("PATH"));
  const Json ui = uiFile();
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(bin_ / "args"); }, 10s)) << log();
  const int port = ui["port"].get<int>();
  const std::string token = ui["token"].get<std::string>();

  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Post("/api/show", httplib::Headers{{"X-Token", token}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  std::this_thread::sleep_for(1s);
  const auto pids = linesOf(slurp(bin_ / "pids"));
  ASSERT_EQ(pids.size(), 1u) << "an open window is not opened again";
  const auto args = linesOf(slurp(bin_ / "args"));
  ASSERT_FALSE(args.empty());
  // Neither the token nor the code is on the command line, which other accounts can read: the
  // browser opens a page in the data folder that only the player can read.
  const std::string code = codeInOpener(args[0], port);
  ASSERT_EQ(code.size(), 32u);
  for (const auto& arg : args) {
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
    EXPECT_EQ(arg.find(code), std::string::npos) << arg;
  }
  EXPECT_EQ(fs::status(data() / "run" / "open.html").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms(0700));
  const std::vector<std::string> want{
      "--app=" + openerUrl(),
      "--user-data-dir=" + (data() / "webview").string(),
      "--window-size=1280,800",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate,msEdgeSidebarV2,msUndersideButton,msImplicitSignin,msEdgeShopping",
      "--edge-skip-compat-layer-relaunch",
      "--lang=ru",
  };
  EXPECT_EQ(args, want);

  // The code is good for one exchange: whoever learns it afterwards gets nothing.
  struct Exchange {
    const char* name;
    std::string method, code;
    httplib::Headers extra;
    bool gives;
  };
  const Exchange exchanges[] = {
      {"another code", "POST", std::string(32, '0'), {}, false},
      {"by GET", "GET", code, {}, false},
      {"from another site's page", "POST", code, {{"Origin", "http://evil.example"}}, false},
      {"the page's exchange", "POST", code, {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, true},
      {"the code seen later", "POST", code, {}, false},
  };
  for (const Exchange& e : exchanges) {
    httplib::Headers headers = e.extra;
    headers.emplace("X-Code", e.code);
    auto res = e.method == "GET" ? client.Get("/api/session", headers) : client.Post("/api/session", headers, "", "text/plain");
    ASSERT_TRUE(res) << e.name;
    EXPECT_EQ(res->status, e.gives ? 200 : 403) << e.name;
    if (e.gives) EXPECT_EQ(res->body, "{\"token\":\"" + token + "\"}\n") << e.name;
  }

  // The user closes the window; nothing else keeps the launcher.
  kill(std::stoi(pids[0]), SIGKILL);
  started_ = Clock::now();
  auto [status, elapsed] = exitWithin(20s);
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed, 3500ms);
  EXPECT_LE(elapsed, 7500ms);
  const std::string text = log();
  const auto closed = text.find("ui: окно закрыто\n");
  ASSERT_NE(closed, std::string::npos) << text;
  EXPECT_NE(text.find("ui: окно закрыто, игра не запущена — выход\n", closed), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(data() / "run" / "ui.json"));
  EXPECT_FALSE(fs::exists(bin_ / "opened")) << "no default browser while the app window works";
}

TEST_F(Lifetime, WithoutBrowserThePageOpensInTheDefaultBrowser) {
  fs::remove(bin_ / "chromium");
  start({}, bin_.string());  // nothing on PATH but the default-browser stand-in
  const Json ui = uiFile();
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(bin_ / "opened"); }, 10s)) << log();
  EXPECT_EQ(slurp(bin_ / "opened"), openerUrl() + "\n");
  EXPECT_EQ(codeInOpener("--app=" + openerUrl(), ui["port"].get<int>()).size(), 32u);
  EXPECT_NE(log().find("ui: Edge/Chrome не найден — открываем браузер по умолчанию\n"), std::string::npos);
}

TEST_F(Lifetime, FailedBrowserStartLeavesTheLifetimeToThePage) {
  start({}, bin_.string() + ":" + std::getenv("PATH"));
  const Json ui = uiFile();
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(bin_ / "args"); }, 10s)) << log();
  // From now on the browser cannot be started at all.
  fs::remove(bin_ / "chromium");
  spit(bin_ / "chromium", "#!/no/such/interpreter\n");
  fs::permissions(bin_ / "chromium", fs::perms(0755));
  kill(std::stoi(linesOf(slurp(bin_ / "pids"))[0]), SIGKILL);
  ASSERT_TRUE(test::waitUntil([&] { return log().find("ui: окно закрыто\n") != std::string::npos; }, 10s));

  httplib::Client client("127.0.0.1", ui["port"].get<int>());
  client.set_default_headers({{"X-Token", ui["token"].get<std::string>()}});
  auto shown = client.Post("/api/show", "", "text/plain");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(bin_ / "opened"); }, 10s)) << log();
  // The page polls from the default browser; the closed window must not end the launcher.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(client.Get("/api/state")) << "the launcher ended while its page was in use\n" << log();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(waitpid(launcher_->pid(), nullptr, WNOHANG), 0);
  EXPECT_NE(log().find("ui: запуск " + (bin_ / "chromium").string() + ": "), std::string::npos) << log();
}

}  // namespace
}  // namespace vesk
