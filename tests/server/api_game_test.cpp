// Game path, link, folder and update endpoints, called directly, with stand-ins for the
// desktop's programs (xdg-open, zenity) on PATH.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "config/config.h"
#include "config/settings.h"
#include "server/api.h"
#include "server/api_game.h"
#include "handler.h"
#include "support/fixtures.h"
#include "update/update.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;
using test::spit;

Json replyOf(const httplib::Response& res) { return Json::parse(res.body); }

using test::call;

class GameApi : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    const fs::path bin = tools_.path();
    opened_ = bin / "opened.txt";
    // xdg-open records what it was asked to open; zenity answers what the test set up.
    spit(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_.string() + "'\n");
    // The choice and the status are read when the script runs, so a test can set them after this
    // point. The arguments overwrite those of the last call, one per line.
    spit(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "zenity-args.txt").string() +
                             "'\nprintf '%s' \"$VESK_TEST_CHOICE\"\nexit ${VESK_TEST_STATUS:-0}\n");
    for (const char* tool : {"xdg-open", "zenity"}) fs::permissions(bin / tool, fs::perms(0755));
    // A value no handler would store. Finding it again later proves that a refused or cancelled
    // request left the setting alone.
    updateSettings([](Settings& s) { s.RedMPath = "before"; });
  }
  // What xdg-open was given, once the detached start has run.
  std::string opened(size_t lines) {
    // Counts line ends, so a line still being written does not count. After 5 s it returns what is
    // there, and the caller's comparison fails.
    test::waitUntil(
        [&] {
          const std::string text = slurp(opened_);
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        },
        5s);
    return slurp(opened_);
  }

  test::TempDir tools_;
  fs::path opened_;
  // Uses tools_, which therefore has to be declared before it. The old PATH stays behind the new
  // folder for the other programs.
  test::ScopedEnv path_{"PATH", tools_.path().string() + ":" + std::getenv("PATH")};
  test::ScopedEnv display_{"DISPLAY", ":99"};
  // With this one unset, DISPLAY alone decides whether a dialog can be shown.
  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  // What the stand-in zenity answers, and its exit status.
  test::ScopedEnv choice_{"VESK_TEST_CHOICE", std::nullopt};
  // Tests change this and the choice with plain setenv; the scoped members keep such a change
  // within one test.
  test::ScopedEnv status_{"VESK_TEST_STATUS", std::nullopt};
};

TEST_F(GameApi, SetRedMRefusesEmptyAndForeignPaths) {
  // This file exists and is refused for its name, while absent/RedM.exe has the right name and is
  // refused for not existing.
  spit(data_.base() / "game.exe", "MZ");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"path": "   "})", "Укажите путь к RedM.exe"},
      {R"({"path": " \"\" "})", "Укажите путь к RedM.exe"},
      {"", "Укажите путь к RedM.exe"},
      {"{broken", "Укажите путь к RedM.exe"},
      {R"({"path": 5})", "Укажите путь к RedM.exe"},
      {R"({"path": ")" + (data_.base() / "game.exe").string() + R"("})",
       "Файл не найден или это не RedM.exe. Пример пути: C:\\Users\\Вы\\AppData\\Local\\RedM\\RedM.exe"},
      {R"({"path": ")" + (data_.base() / "absent" / "RedM.exe").string() + R"("})",
       "Файл не найден или это не RedM.exe. Пример пути: C:\\Users\\Вы\\AppData\\Local\\RedM\\RedM.exe"},
  };
  // A broken body or a path of the wrong kind is answered like an empty path, not with an error
  // about JSON.
  for (const auto& c : cases) {
    auto res = call(handleSetRedM, "POST", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(replyOf(res)["error"], c.error) << c.body;
  }
  EXPECT_EQ(getSettings().RedMPath, "before");
}

TEST_F(GameApi, SetRedMTakesQuotedFolderHoldingTheGame) {
  const fs::path folder = data_.base() / "Games" / "RedM";
  spit(folder / "RedM.exe", "MZ");
  // The handler has to take off the outer blanks, then the quotes, and must cope with the slash at
  // the end before it looks for RedM.exe in the folder.
  auto res = call(handleSetRedM, "POST", R"({"path": "  \")" + folder.string() + R"(/\"  "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(replyOf(res), Json({{"path", (folder / "RedM.exe").string()}}));
  EXPECT_EQ(getSettings().RedMPath, (folder / "RedM.exe").string());
  // The new path must also be on disk, or it would be lost at the next start.
  EXPECT_NE(slurp(dataDir() / "settings.json").find("RedM.exe"), std::string::npos);
}

TEST_F(GameApi, BrowseCancelGivesEmptyPathAndChangesNothing) {
  // zenity ends with 1 when the user cancels, which is an ordinary answer and not an error.
  setenv("VESK_TEST_STATUS", "1", 1);
  auto res = call(handleBrowseRedM, "POST", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"path\":\"\"}\n");
  EXPECT_EQ(getSettings().RedMPath, "before");
  // The line end in the searched texts makes sure that an argument ends there and has nothing
  // after it.
  const std::string args = slurp(tools_.path() / "zenity-args.txt");
  EXPECT_NE(args.find("--title=Укажите RedM.exe\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--file-filter=RedM | RedM.exe\n--file-filter=Программы (*.exe) | *.exe\n"), std::string::npos)
      << args;
}

TEST_F(GameApi, BrowseAcceptsOnlyTheGame) {
  spit(data_.base() / "game.exe", "MZ");
  spit(data_.base() / "RedM" / "RedM.exe", "MZ");
  // zenity ends its answer with a line end, which the handler has to cut off before it checks the
  // file.
  setenv("VESK_TEST_CHOICE", ((data_.base() / "game.exe").string() + "\n").c_str(), 1);
  auto res = call(handleBrowseRedM, "POST", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(replyOf(res)["error"], "Это не похоже на RedM.exe. Выберите файл RedM.exe.");
  EXPECT_EQ(getSettings().RedMPath, "before");
  // The slash at the end makes the dialog open inside the folder instead of selecting it.
  EXPECT_NE(slurp(tools_.path() / "zenity-args.txt").find("--filename=" + (data_.base() / "RedM").string() + "/\n"),
            std::string::npos)
      << "the dialog starts in the game's usual folder";

  const std::string game = (data_.base() / "RedM" / "RedM.exe").string();
  setenv("VESK_TEST_CHOICE", (" " + game + "\n").c_str(), 1);
  res = call(handleBrowseRedM, "POST", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(replyOf(res)["path"], game);
  EXPECT_EQ(getSettings().RedMPath, game);
}

TEST_F(GameApi, BrowseWithoutDialogAsksForManualPath) {
  unsetenv("DISPLAY");
  auto res = call(handleBrowseRedM, "POST", "");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(replyOf(res)["error"],
            "Не удалось открыть окно выбора файла. Укажите путь к RedM.exe вручную в поле ниже.");
  // The display is back, so the second failure comes from the exit status 5 alone.
  setenv("DISPLAY", ":99", 1);
  setenv("VESK_TEST_STATUS", "5", 1);
  EXPECT_EQ(call(handleBrowseRedM, "POST", "").status, 500) << "a dialog that fails is not a cancel";
}

TEST_F(GameApi, OpenPassesOnlyWebAddresses) {
  // Passing needs http or https, two slashes, a host and no raw blank or line end before the path.
  // The case with "\n--x" would otherwise put an option-like line into the address.
  for (const std::string body : {
           R"({"url": "file:///C:/Windows/System32/calc.exe"})",
           R"({"url": "mailto:admin@vesk.example.org"})",
           R"js({"url": "javascript:alert(1)"})js",
           R"({"url": "C:\\Windows"})",
           R"({"url": "\\\\server\\share"})",
           R"({"url": "http:vesk.example.org"})",
           R"({"url": "https://"})",
           R"({"url": "https://a b/"})",
           R"({"url": "https://vesk.example.org/\n--x"})",
           R"({"url": ""})",
           R"({"url": 5})",
           "",
           "{broken",
       }) {
    auto res = call(handleOpen, "POST", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(replyOf(res)["error"], "bad url") << body;
  }
  // Scheme and host become lower case. Cyrillic letters, blanks and quotes are percent-encoded as
  // UTF-8, while the marks that divide the address stay.
  auto res = call(handleOpen, "POST", R"({"url": "HTTPS://Vesk.Example.org/Новости?q=a b&x=\"1\"#top"})");
  EXPECT_EQ(res.body, "\"ok\"\n");
  opened(1);  // the starts are detached: one at a time keeps the record in order
  // The key is found in any letter case. The user name and port stay, and no slash is added after
  // the host.
  res = call(handleOpen, "POST", R"({"URL": "http://user@Host:8080"})");
  EXPECT_EQ(res.body, "\"ok\"\n");
  EXPECT_EQ(opened(2),
            "https://vesk.example.org/%D0%9D%D0%BE%D0%B2%D0%BE%D1%81%D1%82%D0%B8?q=a%20b&x=%221%22#top\n"
            "http://user@host:8080\n");
}

TEST_F(GameApi, FolderOpensDataOrLogsAndAnswersOkAlways) {
  // Unknown and empty names are answered with ok but open nothing, so two lines are recorded in
  // the end: the data folder, then the logs.
  for (const char* which : {"data", "other", "", "logs"}) {
    auto res = call(handleFolder, "GET", "", {{"which", which}});
    EXPECT_EQ(res.body, "\"ok\"\n") << which;
    opened(1);  // the starts are detached: one at a time keeps the record in order
  }
  EXPECT_EQ(call(handleFolder, "POST", "").body, "\"ok\"\n");
  EXPECT_EQ(opened(2), dataDir().string() + "\n" + (dataDir() / "logs").string() + "\n");
}

TEST_F(GameApi, UpdateActsOnlyOnPost) {
  auto c = parseConfig(nullptr);
  ASSERT_TRUE(c);
  // Nothing is expected to listen on port 1 of this machine, so a check fails without reaching a
  // real update server.
  c->Update.Base = "http://127.0.0.1:1/launcher";
  publishConfig(*c, "встроенный");
  // Other tests in the same process may have left notices, so the test compares counts instead of
  // expecting none.
  const auto before = noticesSince(0).size();

  auto res = call(handleUpdate, "GET", "", {{"action", "check"}});
  EXPECT_EQ(replyOf(res)["state"], "idle");
  EXPECT_EQ(replyOf(res)["current"], "1.5.1");
  call(handleUpdate, "GET", "", {{"action", "apply"}});
  call(handleUpdate, "POST", "", {{"action", "other"}});
  // Work started by mistake would run in the background; the pause gives it time to show before
  // the state is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(getUpdate().State, UpdatePhase::Idle);
  EXPECT_EQ(noticesSince(0).size(), before);

  // No check has found a release yet, so applying must end in an error notice. It comes before the
  // check because that one changes the state.
  call(handleUpdate, "POST", "", {{"action", "apply"}});
  ASSERT_TRUE(test::waitUntil([&] { return noticesSince(0).size() > before; }, 5s));
  const Notice n = noticesSince(0).back();
  EXPECT_EQ(n.Type, "error");
  EXPECT_EQ(n.Title, "Обновление");
  EXPECT_EQ(n.Text, "нет обновления");

  call(handleUpdate, "POST", "", {{"action", "check"}});
  EXPECT_TRUE(test::waitUntil([] { return getUpdate().State == UpdatePhase::Error; }, 10s));
  EXPECT_EQ(getUpdate().Error, "сервер обновлений недоступен");
}

}  // namespace
}  // namespace vesk
