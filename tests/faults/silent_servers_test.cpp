// The community site and the update server accept connections and never answer: the page and
// the API stay responsive, every request to them ends with a readable error in time, and a
// check whose target is on the silent site still finishes.
#include <gtest/gtest.h>

#include <future>

#include "faults/harness.h"
#include "support/fakes/game_server.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

using namespace std::chrono_literals;

TEST(SilentServers, PageAndApiStayResponsiveWhileSiteAndUpdateServerHang) {
  SilentServer site, updates;
  fakes::FakeGameServer game;
  vesk::test::TempDir base;
  const std::string siteBase = "http://127.0.0.1:" + std::to_string(site.port());
  // The check's targets: the game server's info and a page of the silent site.
  const Json config = {
      {"server", {{"address", "127.0.0.1"}, {"port", game.port()}}},
      {"check", {{"targets", Json::array({{{"name", "Vesk"}, {"group", "Vesk"},
                                           {"url", "http://{address}:{port}/info.json"}, {"required", true}},
                                          {{"name", "Сайт"}, {"group", "Vesk"}, {"url", siteBase + "/"}}})},
                 {"timeoutMs", 3000}}},
      {"warp", {{"enabled", false}}},
  };
  writeLoopbackConfig(base.path(), dumpJson(config), "http://127.0.0.1:" + std::to_string(updates.port()), siteBase);
  // The page's fetches reach the silent site on its loopback port.
  LauncherProcess launcher({.base = base.path(),
                            .exe = VESK_TEST_EXE,
                            .env = {std::string("VESK_SINGBOX=") + VESK_FAKECORE,
                                    "VESK_ALLOW_LOOPBACK_PORT=" + std::to_string(site.port())}});
  ASSERT_TRUE(launcher.waitReady());
  ASSERT_EQ(launcher.client().Post("/api/check")->status, 200);

  // What the page asks for when it opens: every community page and a few pictures.
  const std::vector<std::string> slow = {
      "/api/site?p=/news", "/api/site?p=/rules", "/api/site?p=/gallery", "/api/site?p=/api/server-status",
      "/api/site?p=/api/gallery-bg",
      "/api/img?u=" + httplib::detail::encode_query_param("http://127.0.0.1:" + std::to_string(site.port()) + "/a.png"),
      "/api/img?u=" + httplib::detail::encode_query_param("http://127.0.0.1:" + std::to_string(site.port()) + "/b.jpg")};
  std::vector<std::future<std::pair<int, std::string>>> pending;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& path : slow) {
    pending.push_back(std::async(std::launch::async, [&launcher, path] {
      auto r = launcher.client(60s).Get(path);
      return r ? std::pair{r->status, r->body} : std::pair{0, httplib::to_string(r.error())};
    }));
  }
  ASSERT_TRUE(test::waitUntil([&] { return site.accepted() >= 3; }, 5s)) << "the site requests reached the site";

  // Meanwhile the page loads and its polls are answered at once; a 3 s limit is far below the
  // site's 12 s per address.
  auto quick = launcher.client(3s);
  for (int i = 0; i < 10; ++i) {
    auto page = quick.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    auto state = quick.Get("/api/state");
    ASSERT_TRUE(state) << httplib::to_string(state.error());
    EXPECT_EQ(state->status, 200);
    std::this_thread::sleep_for(500ms);
  }

  for (size_t i = 0; i < pending.size(); ++i) {
    auto [status, body] = pending[i].get();
    EXPECT_EQ(status, 502) << slow[i] << ": " << body;
    if (slow[i].starts_with("/api/site")) {
      EXPECT_NE(body.find("Сайт недоступен: таймаут"), std::string::npos) << slow[i] << ": " << body;
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 40s) << "base and fallback address, 12 s each, for the slowest request";

  // The check finishes: the silent target fails on its own time limit, the route passes.
  Json check;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto r = launcher.client().Get("/api/check");
        auto doc = r ? parseJson(r->body) : Result<Json>(fail("no answer"));
        if (!doc || doc->value("running", true)) return false;
        check = *doc;
        return true;
      },
      60s));
  EXPECT_TRUE(check.value("done", false)) << dumpJson(check);
  EXPECT_EQ(check.value("best", ""), "direct") << dumpJson(check);
  EXPECT_TRUE(launcher.alive());
}

}  // namespace
}  // namespace vesk::faults
