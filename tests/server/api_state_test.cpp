// The state, check, select and settings endpoints, called as the server calls them.
#include "server/api_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/session.h"
#include "server/api.h"
#include "handler.h"
#include "support/fixtures.h"

namespace vesk {
namespace {

using test::call;

// Calls the handlers in-process through test::call, so no socket, token or Host check is involved,
// and compares their JSON with the process-wide state. A test seeds that state through notify,
// setTunnel, addResult or updateSettings, calls a handler, then looks at the reply and, where
// something may change, at getSettings, snapshotCheck or settings.json. The Api fixture publishes
// a config and resets the tunnel first, because both outlive a single test. Several replies are
// compared as dumped text, so member order matters as well as values. A body that does not parse
// becomes a null Json here.
Json bodyOf(const httplib::Response& res) {
  auto doc = parseJson(res.body);
  return doc ? *doc : Json();
}

ResultPtr result(const std::string& id, bool ok, double ping) {
  auto r = std::make_shared<CheckResult>();
  r->Cand.ID = id;
  r->Cand.Name = id;
  r->OK = ok;
  r->PingMs = ping;
  return r;
}

class Api : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    auto config = parseConfig(nullptr);
    ASSERT_TRUE(config);
    publishConfig(*config, "встроенный");
    setTunnelForTests([](TunnelStatus& t) { t = TunnelStatus{}; });
  }
  // A finished check: "direct" best, "node-a" passed, "node-b" failed.
  static void finishedCheck() {
    addResult(result("direct", true, 40));
    addResult(result("node-a", true, 60));
    addResult(result("node-b", false, 0));
    withCheckState([](CheckState& s) {
      s.Done = true;
      s.Best = "direct";
      s.Selected = "direct";
    });
  }
  static std::string savedFile() { return test::slurp(dataDir() / "settings.json"); }
};

TEST_F(Api, StateCarriesNoticesNewerThanSinceOrNull) {
  notify("info", "Маршрут отключён", "Трафик RedM снова идёт напрямую.");
  // Ids continue across the process, so the expected one is read back instead of written as a
  // number.
  const int64_t last = noticesSince(0).back().ID;

  auto all = bodyOf(call(handleState, "GET"));
  ASSERT_TRUE(all["notices"].is_array());
  EXPECT_EQ(all["notices"].back().dump(),
            fmt::format(R"({{"id":{},"type":"info","title":"Маршрут отключён","text":"Трафик RedM снова идёт напрямую."}})", last));

  // since is exclusive: asking from the last id gives null, not an empty array, and asking from
  // the id before it gives exactly one notice.
  EXPECT_TRUE(bodyOf(call(handleState, "GET", "", {{"since", std::to_string(last)}}))["notices"].is_null());
  EXPECT_EQ(bodyOf(call(handleState, "GET", "", {{"since", std::to_string(last - 1)}}))["notices"].size(), 1u);
  // A value that is not a whole number counts as no since at all: "12x" gives the full list.
  for (const char* junk : {"abc", "12x", ""})
    EXPECT_EQ(bodyOf(call(handleState, "GET", "", {{"since", junk}}))["notices"].size(), all["notices"].size()) << junk;
}

TEST_F(Api, StateShowsTheSortedCheckAndTheRecords) {
  finishedCheck();
  setTunnelForTests([](TunnelStatus& t) { t.State = TunnelState::Running; });
  updateSettings([](Settings& s) { s.ForceProxy = true; });
  auto state = bodyOf(call(handleState, "GET"));
  ASSERT_EQ(state["check"]["results"].size(), 3u);
  EXPECT_EQ(state["check"]["results"][0]["id"], "direct");
  EXPECT_EQ(state["check"]["results"][2]["id"], "node-b");
  EXPECT_EQ(state["tunnel"]["state"], "running");
  EXPECT_EQ(state["settings"].dump(),
            R"({"redmPath":"","lastRoute":"","autoCheck":true,"forceProxy":true,"closeOnPlay":false,"manualRoute":false})");
  EXPECT_EQ(state["configSource"], "встроенный");
  EXPECT_EQ(state["dataDir"], dataDir().string());

  // what a check sets out to test
  auto config = *cfg();
  config.Nodes.resize(2);
  for (const bool warp : {false, true}) {
    config.Warp.Enabled = warp;
    publishConfig(config, "встроенный");
    EXPECT_EQ(bodyOf(call(handleState, "GET"))["routes"].dump(), fmt::format(R"({{"nodes":2,"warp":{}}})", warp));
  }
}

TEST_F(Api, CheckIsRefusedDuringARoutedSession) {
  struct Case {
    TunnelState state;
    bool direct;
    const char* method;
    int status;
  };
  const Case cases[] = {
      {TunnelState::Running, false, "POST", 409}, {TunnelState::Running, false, "GET", 200},
      {TunnelState::Running, true, "POST", 200},  {TunnelState::Starting, false, "POST", 200},
      {TunnelState::Idle, false, "POST", 200},    {TunnelState::Error, false, "POST", 200},
  };
  for (const auto& c : cases) {
    setTunnelForTests([&](TunnelStatus& t) {
      t.State = c.state;
      t.Direct = c.direct;
    });
    auto res = call(handleCheck, c.method);
    EXPECT_EQ(res.status, c.status) << toJson(getTunnel())["state"] << " " << c.direct << " " << c.method;
    if (c.status == 409) {
      EXPECT_EQ(bodyOf(res)["error"], "Сначала завершите игровую сессию — проверка идёт без активного маршрута");
    } else {
      EXPECT_TRUE(bodyOf(res).contains("running")) << "the check snapshot";
    }
  }
}

TEST_F(Api, SelectAcceptsOnlyPassedRoutes) {
  finishedCheck();
  struct Case {
    const char* body;
    int status;
    const char* selected;
    const char* lastRoute;
    bool manual;
  };
  // The rows share state and run in order: the first picks node-a, the second goes back to
  // "direct", and each refused row after that must leave "direct" in place. Picking node-a sets
  // the manual flag, while picking "direct", the check's Best here, clears it. The "ID" row shows
  // that member names match in any letter case.
  const Case cases[] = {
      {R"({"id":"node-a"})", 200, "node-a", "node-a", true},
      {R"({"ID":"direct"})", 200, "direct", "direct", false},
      {R"({"id":"node-b"})", 400, "direct", "direct", false},
      {R"({"id":"nowhere"})", 400, "direct", "direct", false},
      {R"({"id":""})", 400, "direct", "direct", false},
      {"", 400, "direct", "direct", false},
      {"not json", 400, "direct", "direct", false},
      {R"({"id":5})", 400, "direct", "direct", false},
  };
  for (const auto& c : cases) {
    auto res = call(handleSelect, "POST", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "\"ok\"\n");
    } else {
      // An unreadable body gets the same message as an unknown or failed route.
      EXPECT_EQ(bodyOf(res)["error"], "Этот маршрут не прошёл проверку") << c.body;
    }
    EXPECT_EQ(snapshotCheck().Selected, c.selected) << c.body;
    EXPECT_EQ(getSettings().LastRoute, c.lastRoute) << c.body;
    EXPECT_EQ(getSettings().ManualRoute, c.manual) << c.body;
  }
  // The file puts a space after the colon, unlike the dumped replies, so the search text has one
  // too.
  EXPECT_NE(savedFile().find("\"lastRoute\": \"direct\""), std::string::npos) << savedFile();
}

TEST_F(Api, SettingsPostReplacesAllButTheRouteChoice) {
  updateSettings([](Settings& s) {
    s.LastRoute = "node-a";
    s.ManualRoute = true;
    s.CloseOnPlay = true;
  });
  auto res = call(handleSettings, "POST",
                  R"({"RedMPath":"C:\\RedM\\RedM.exe","forceProxy":true,"lastRoute":"x","manualRoute":false,"other":1})");
  EXPECT_EQ(res.status, 200);
  // lastRoute and manualRoute keep their stored values although the body names them, "other" is
  // dropped, and closeOnPlay falls from true to false because the body leaves it out.
  const std::string want =
      R"({"redmPath":"C:\\RedM\\RedM.exe","lastRoute":"node-a","autoCheck":false,"forceProxy":true,"closeOnPlay":false,"manualRoute":true})";
  EXPECT_EQ(bodyOf(res).dump(), want) << "absent members count as empty or false";
  EXPECT_EQ(bodyOf(call(handleSettings, "GET")).dump(), want);
  EXPECT_EQ(savedFile(), settingsJSON(getSettings()));
}

TEST_F(Api, SettingsPostWithoutTheGamePathKeepsTheStoredOne) {
  const std::string stored = R"(D:\Games\RedM\RedM.exe)";
  const struct {
    const char* body;
    std::string path;
  } cases[] = {
      {R"({"autoCheck":true,"forceProxy":true,"closeOnPlay":false})", stored},  // the page's toggles
      {R"({})", stored},
      {R"({"REDMPATH":"E:\\RedM.exe"})", R"(E:\RedM.exe)"},
      {R"({"redmPath":""})", ""},
      {R"({"redmPath":null})", ""},
  };
  // The path differs from the switches: leaving it out keeps the stored one, while null or an
  // empty text clears it.
  for (const auto& c : cases) {
    // Restored for each row, since some rows replace or clear the path.
    updateSettings([&](Settings& s) { s.RedMPath = stored; });
    auto res = call(handleSettings, "POST", c.body);
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(getSettings().RedMPath, c.path) << c.body;
    EXPECT_EQ(bodyOf(res)["redmPath"], c.path) << c.body;
  }
}

TEST_F(Api, SettingsPostWithABadBodyChangesNothing) {
  updateSettings([](Settings& s) { s.RedMPath = "keep"; });
  const std::string before = savedFile();
  // One member of the wrong type rejects the whole body, so nothing is applied in part.
  for (const char* body : {"", "   ", "[1]", "null", "\"text\"", R"({"autoCheck":"yes"})", R"({"redmPath":1})", "{"}) {
    auto res = call(handleSettings, "POST", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_FALSE(bodyOf(res)["error"].get<std::string>().empty()) << body;
    EXPECT_EQ(getSettings().RedMPath, "keep") << body;
    EXPECT_TRUE(getSettings().AutoCheck) << body;
  }
  EXPECT_EQ(savedFile(), before);
}

}  // namespace
}  // namespace vesk
