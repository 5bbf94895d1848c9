#include "check/route.h"

#include <gtest/gtest.h>

#include <regex>
#include <system_error>

#include "helpers.h"
#include "support/fakes/game_server.h"
#include "support/fakes/http_targets.h"
#include "support/fakes/socks5_relay.h"
#include "util/task.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGameServer;
using fakes::FakeHttpTargets;
using fakes::Socks5Relay;

class RouteTest : public test::ConfiguredTest {
 protected:

  // The kind stays Direct even when a proxy port is passed, so a difference between a proxied and
  // a direct run comes from the port alone.
  CheckResult run(const std::string& id, std::optional<uint16_t> proxyPort, const std::string& server,
                  const RemoteConfig& config) {
    CheckResult r;
    r.Cand.ID = id;
    r.Cand.Kind = RouteKind::Direct;
    testRoute(r, proxyPort, server, config);
    return r;
  }

  FakeHttpTargets http;
};

TEST_F(RouteTest, AnsweringServerPassesByUdpWithEveryTargetInConfiguredOrder) {
  FakeGameServer game;
  // One query lost out of three gives the loss of 100 / 3 expected below, and the route must still
  // pass.
  game.dropQueries({1});
  RemoteConfig config = test::loopbackConfig(game.port());
  // The delay makes the middle target finish late, so rows stored in order of completion would
  // fail the index checks below.
  http.setSlowDelay(300ms);
  config.Check.Targets = {
      {.Name = "Игровой сервер", .Group = "Vesk", .URL = "http://{address}:{port}/info.json", .Required = true},
      {.Name = "Медленный", .Group = "RedM", .URL = http.url("/slow"), .Required = false},
      {.Name = "Закрытый", .Group = "RedM", .URL = FakeHttpTargets::closedPortURL(), .Required = false},
  };
  CheckResult r = run("route-udp", std::nullopt, game.endpoint(), config);
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.UDP);
  EXPECT_EQ(r.PingMethod, "udp");
  EXPECT_GT(r.PingMs, 0);
  EXPECT_NEAR(r.LossPct, 100.0 / 3, 1e-9);
  EXPECT_GE(r.JitterMs, 0);
  EXPECT_EQ(r.Error, "");
  // The closed target is optional, so its failure shows up in its own row and in the log, but
  // neither in Error nor in Warn.
  EXPECT_EQ(r.Warn, "");
  ASSERT_TRUE(r.Targets);
  ASSERT_EQ(r.Targets->size(), 3u);
  EXPECT_EQ((*r.Targets)[0].Name, "Игровой сервер");
  EXPECT_EQ((*r.Targets)[0].Status, 200);
  EXPECT_EQ((*r.Targets)[1].Name, "Медленный");
  EXPECT_TRUE((*r.Targets)[1].OK);
  EXPECT_EQ((*r.Targets)[2].Err, "соединение отклонено");

  // One summary line, then one line for each target that failed, padded by characters.
  const std::string log = this->log();
  // The ping differs from run to run and is matched as digits only. The loss of 33.33 is logged
  // without decimals, as 33%.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(check: route-udp            ok=true ping=\d+ \(udp\) udp=true loss=33% err= warn=\n)")))
      << log;
  // Cyrillic letters take two bytes each in UTF-8, so padding counted in bytes would leave a
  // shorter gap after the name and this exact text would not be found.
  EXPECT_NE(log.find("check:   route-udp            RedM       Закрытый                   соединение отклонено "
                     "(HTTP 0, 0ms)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("route-udp            RedM       Медленный"), std::string::npos);
}

TEST_F(RouteTest, SilentUdpFallsBackToTheHttpPing) {
  FakeGameServer game({.udp = false, .http = true});
  RemoteConfig config = test::loopbackConfig(game.port());
  CheckResult r = run("route-http", std::nullopt, game.endpoint(), config);
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(r.UDP);
  EXPECT_EQ(r.PingMethod, "http");
  EXPECT_GT(r.PingMs, 0);
  // Loss and jitter stay zero after an HTTP ping: the unanswered UDP queries are not reported as
  // 100% loss.
  EXPECT_EQ(r.LossPct, 0);
  EXPECT_EQ(r.JitterMs, 0);
  // These are the HTTP ping's own requests. The count does not follow PingSamples: the task-start
  // test below sets that to 2 and still sees three.
  EXPECT_EQ(game.httpRequests(), 3);
}

TEST_F(RouteTest, SilentServerFailsButItsTargetsAreStillRecorded) {
  FakeGameServer game({.udp = false, .http = false});
  RemoteConfig config = test::loopbackConfig(game.port());
  config.Check.Targets = {
      {.Name = "Игровой сервер", .Group = "Vesk", .URL = "http://{address}:{port}/info.json", .Required = true},
      {.Name = "Обновления RedM", .Group = "RedM", .URL = http.url("/missing"), .Required = false},
  };
  CheckResult r = run("route-dead", std::nullopt, game.endpoint(), config);
  EXPECT_FALSE(r.OK);
  // With both ping paths silent the route fails, whatever its targets answered. The ping fields
  // keep their empty values.
  EXPECT_EQ(r.Error, "Игровой сервер недоступен");
  EXPECT_EQ(r.Warn, "");
  EXPECT_EQ(r.PingMethod, "");
  EXPECT_EQ(r.PingMs, 0);
  EXPECT_EQ(r.LossPct, 0);
  ASSERT_EQ(r.Targets->size(), 2u);
  EXPECT_FALSE((*r.Targets)[0].OK);
  EXPECT_TRUE((*r.Targets)[1].OK);
  // A 404 passes here: the target is judged by whether an answer came back over the route, not by
  // the status it carries.
  EXPECT_EQ((*r.Targets)[1].Status, 404);
}

TEST_F(RouteTest, FailedRequiredTargetOnlyWarns) {
  // UDP alone is enough for the route to pass, while the missing HTTP side makes the required
  // info.json target fail.
  FakeGameServer game({.udp = true, .http = false});
  RemoteConfig config = test::loopbackConfig(game.port());
  config.Check.Targets = {
      {.Name = "Игровой сервер", .Group = "Vesk", .URL = "http://{address}:{port}/info.json", .Required = true},
      {.Name = "Авторизация Cfx", .Group = "RedM", .URL = FakeHttpTargets::closedPortURL(), .Required = true},
      {.Name = "Ресурсы RedM", .Group = "RedM", .URL = FakeHttpTargets::closedPortURL(), .Required = false},
  };
  CheckResult r = run("route-warn", std::nullopt, game.endpoint(), config);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.PingMethod, "udp");
  // The warning joins the names of the failed required targets in configured order. The third
  // target failed too but is optional, so it is left out.
  EXPECT_EQ(r.Warn, "Rockstar/Cfx напрямую не ответили (в игре пойдут через узел): Игровой сервер, Авторизация Cfx");
}

TEST_F(RouteTest, ThroughAProxyTargetsWaitAtLeastTwelveSecondsButThePingDoesNot) {
  FakeGameServer game({.udp = false, .http = true});
  game.setHttpDelay(1200ms);
  http.setSlowDelay(1200ms);
  RemoteConfig config = test::loopbackConfig(game.port());
  // Both fakes answer after 1200 ms, well past this timeout. A proxied target gets at least 12 s
  // and so passes, while the ping and the direct target give up after 500 ms.
  config.Check.TimeoutMs = 500;
  config.Check.PingSamples = 1;
  config.Check.Targets = {{.Name = "Медленный", .Group = "RedM", .URL = http.url("/slow"), .Required = false}};
  Socks5Relay relay;

  CheckResult proxied = run("route-proxy", relay.port(), game.endpoint(), config);
  EXPECT_FALSE(proxied.OK);  // the HTTP ping keeps its 500 ms
  EXPECT_TRUE((*proxied.Targets)[0].OK);

  // The same target and delay without the relay: the configured 500 ms now applies to the target
  // as well.
  CheckResult direct = run("route-direct", std::nullopt, game.endpoint(), config);
  EXPECT_FALSE(direct.OK);
  EXPECT_EQ((*direct.Targets)[0].Err, "таймаут");
}

TEST_F(RouteTest, QuickReachTakesAnyHttpAnswerWhenUdpIsSilent) {
  FakeGameServer answering({.udp = false, .http = true});
  answering.setHttpStatus(404);
  auto [ok, ms] = quickReach("direct", std::nullopt, answering.endpoint());
  EXPECT_TRUE(ok);
  EXPECT_EQ(answering.httpRequests(), 1);

  FakeGameServer udpOnly({.udp = true, .http = false});
  EXPECT_TRUE(quickReach("direct", std::nullopt, udpOnly.endpoint()).first);
  EXPECT_EQ(udpOnly.udpQueries(), 2);

  FakeGameServer dead({.udp = false, .http = false});
  EXPECT_EQ(quickReach("direct", std::nullopt, dead.endpoint()), std::make_pair(false, 0.0));
}

TEST(ServerEndpoint, BracketsIPv6Addresses) {
  struct Case {
    std::string address;
    int port;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.10", 30120, "192.0.2.10:30120"},
                                         {"game.example.org", 30121, "game.example.org:30121"},
                                         {"2001:db8::10", 30120, "[2001:db8::10]:30120"}}) {
    // An IPv6 address contains colons itself, so without brackets the port could not be told from
    // its last group.
    RemoteConfig config;
    config.Server.Address = c.address;
    config.Server.Port = c.port;
    EXPECT_EQ(serverEndpoint(config), c.want);
  }
}

// When a part cannot be started, the parts already running have finished before the error
// reaches the caller: none of them is left writing into the caller's variables.
TEST_F(RouteTest, FailedPartStartWaitsForThePartsAlreadyRunning) {
  FakeGameServer game;
  // The delays keep the started parts busy after the next start has failed. If the error came back
  // without waiting for them, the counts below would be read too early and fall short.
  game.setUdpDelay(200ms);
  game.setHttpDelay(100ms);
  RemoteConfig config = test::loopbackConfig(game.port());
  config.Check.PingSamples = 2;
  const struct {
    int allowed;  // parts that start: the UDP query, then the HTTP ping
    // With one start allowed only the UDP part runs and sends its two samples; with two, the HTTP
    // ping adds its three requests.
    int udpQueries, httpRequests;
  } cases[] = {{0, 0, 0}, {1, 2, 0}, {2, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    // One target provides the third part, whose start is the one that fails when two are allowed.
    config.Check.Targets = {{.Name = "Цель", .Group = "Vesk", .URL = http.url("/ok"), .Required = false}};
    // The fake counts over its whole life, so each case compares differences.
    const int udpBefore = game.udpQueries(), httpBefore = game.httpRequests();
    failTaskStartsForTests(c.allowed);
    EXPECT_THROW(run("route-start", std::nullopt, game.endpoint(), config), std::system_error);
    // A limit of -1 lifts the restriction. Left in place, it would also make task starts fail in
    // later tests.
    failTaskStartsForTests(-1);
    EXPECT_EQ(game.udpQueries() - udpBefore, c.udpQueries);
    EXPECT_EQ(game.httpRequests() - httpBefore, c.httpRequests);
  }
}

}  // namespace
}  // namespace vesk
