#include "check/probe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/app.h"
#include "helpers.h"
#include "support/fakes/http_targets.h"
#include "support/fakes/socks5_relay.h"
#include "support/testenv.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpTargets;
using fakes::Socks5Relay;

// The kind decides the player's words; the text only shows where the kind names no network
// failure, and words in it that look like one (a server's reply, for one) change nothing.
TEST(HumanNetErr, NamesANetworkFailureByItsKindAndShowsTheTailOfAnyOther) {
  struct Case {
    ErrorKind kind;
    std::string text, want;
  };
  const std::string long91 = "x" + std::string(90, 'a');
  const std::string exact90(90, 'b');
  const std::vector<Case> cases = {
      {ErrorKind::Other, "", ""},
      {ErrorKind::Timeout, "i/o timeout: Operation timed out after 300 milliseconds", "таймаут"},
      {ErrorKind::Timeout, "", "таймаут"},
      {ErrorKind::Reset, "connection reset by peer: Recv failure", "соединение сброшено (блокировка?)"},
      {ErrorKind::Refused, "connection refused: Failed to connect", "соединение отклонено"},
      {ErrorKind::NoHost, "no such host: Could not resolve host: x.invalid", "DNS не находит адрес"},
      {ErrorKind::Certificate, "x509: certificate signed by unknown authority", "подмена сертификата (блокировка?)"},
      {ErrorKind::Cut, "unexpected EOF: transfer closed", "соединение оборвано (блокировка?)"},
      {ErrorKind::Other, "HTTP 403: upstream timeout, connection reset", "HTTP 403: upstream timeout, connection reset"},
      {ErrorKind::CoreExited, "ядро завершилось: FATAL", "ядро завершилось: FATAL"},
      {ErrorKind::Other, long91, std::string(90, 'a')},
      {ErrorKind::Other, exact90, exact90},
  };
  for (const auto& c : cases) EXPECT_EQ(humanNetErr(Error{c.kind, c.text}), c.want) << c.text;
}

TEST(Stats, MedianIsTheUpperMiddleAndJitterFollowsTheOrderTaken) {
  struct Case {
    std::vector<double> samples;
    double median, jitter;
  };
  // The median is the sorted sample at index n / 2, so 10, 20 gives 20. Jitter is the mean step
  // between neighbours as taken: 40, 10, 30, 20 has steps of 30, 20 and 10, which gives 20.
  // Computed after sorting it would be 10.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{7}, 7, 0},
      {{10, 20}, 20, 10},
      {{10, 30, 20}, 20, 15},
      {{40, 10, 30, 20}, 30, 20},
  };
  for (const auto& c : cases) {
    auto [median, jitter] = stats(c.samples);
    EXPECT_DOUBLE_EQ(median, c.median) << ::testing::PrintToString(c.samples);
    EXPECT_DOUBLE_EQ(jitter, c.jitter) << ::testing::PrintToString(c.samples);
  }
}

CheckTarget target(const std::string& url, bool required = false) {
  return {.Name = "Ресурсы RedM", .Group = "RedM", .URL = url, .Required = required};
}

class ProbeTargetTest : public ::testing::Test {
 protected:
  struct FailureCase {
    std::string url, err;
    std::chrono::milliseconds limit = 5s;
  };
  // Targets that fail, with the text each failure reads as. Only the timeout runs into its limit;
  // the others have time for a loaded machine.
  std::vector<FailureCase> failureCases() {
    return {
        {FakeHttpTargets::closedPortURL(), "соединение отклонено"},
        {"http://" + test::kUnresolvableHost + "/", "DNS не находит адрес"},
        {http.url("/slow"), "таймаут", 300ms},
    };
  }

  // Each test gets a new fixture, so the hit counters start at zero. Port 1 below is only a
  // filler: the other tests' URLs carry their own port, and the placeholder test replaces it.
  FakeHttpTargets http;
  RemoteConfig config = test::loopbackConfig(1);
};

TEST_F(ProbeTargetTest, AnyAnswerIsReachedWithItsStatusAndRedirectsAreNotFollowed) {
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/ok", 200}, Case{"/redirect", 302}, Case{"/missing", 404}}) {
    TargetResult r = probeTarget(std::nullopt, target(http.url(c.path), true), config, 2s);
    EXPECT_TRUE(r.OK) << c.path;
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Err, "") << c.path;
    // The time is reported in whole milliseconds.
    EXPECT_EQ(r.Ms, std::floor(r.Ms)) << c.path;
    EXPECT_EQ(r.Name, "Ресурсы RedM");
    EXPECT_EQ(r.Group, "RedM");
    EXPECT_TRUE(r.Required);
  }
  EXPECT_EQ(http.hits("/ok"), 1);  // only the direct request, not the redirect's
}

TEST_F(ProbeTargetTest, SendsTheBrowserLikeAgentWithoutAskingForCompression) {
  ASSERT_TRUE(probeTarget(std::nullopt, target(http.url("/ok")), config, 2s).OK);
  EXPECT_EQ(http.lastHeader("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) VESK-Launcher/" +
                                               std::string(kVersion));
  EXPECT_EQ(http.lastHeader("Accept-Encoding"), "");
}

TEST_F(ProbeTargetTest, ExpandsPlaceholdersInTheUrl) {
  config.Server.Port = http.port();
  // The 404 can come only from the fake server, so it proves that both the address and the port
  // were filled in from the configuration.
  TargetResult r = probeTarget(std::nullopt, target("http://{address}:{port}/missing"), config, 2s);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, 404);
}

TEST_F(ProbeTargetTest, SecondAttemptFollowsAFailedFirst) {
  TargetResult r = probeTarget(std::nullopt, target(http.url("/flaky")), config, 3s);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(http.hits("/flaky"), 2);
}

TEST_F(ProbeTargetTest, FailuresBecomeReadableTextsAfterTwoAttempts) {
  // Five times the 300 ms limit of the slow row, so its answer cannot arrive in time.
  http.setSlowDelay(1500ms);
  for (const auto& c : failureCases()) {
    TargetResult r = probeTarget(std::nullopt, target(c.url), config, c.limit);
    EXPECT_FALSE(r.OK) << c.url;
    EXPECT_EQ(r.Err, c.err) << c.url;
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Ms, 0);
  }
  // A timeout is retried like any other failure.
  EXPECT_EQ(http.hits("/slow"), 2);
}

TEST_F(ProbeTargetTest, MalformedUrlIsAFailedTarget) {
  for (std::string url : {"", "http://", "::not a url::", "ftp://127.0.0.1/"}) {
    TargetResult r = probeTarget(std::nullopt, target(url), config, 300ms);
    EXPECT_FALSE(r.OK) << url;
    EXPECT_NE(r.Err, "") << url;
    // The wording is left open; the bound is the same 90 that humanNetErr keeps of an unknown
    // text.
    EXPECT_LE(r.Err.size(), 90u) << url;
  }
}

TEST_F(ProbeTargetTest, ThroughSocksTheProxyResolvesNamesAndFailuresReadAlike) {
  Socks5Relay relay;
  TargetResult ok = probeTarget(relay.port(), target("http://localhost:" + std::to_string(http.port()) + "/ok"),
                                config, 2s);
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.Status, 200);
  // The relay was handed the name itself; had the launcher resolved it first, an address would
  // stand here.
  EXPECT_EQ(relay.lastConnectHost(), "localhost");

  http.setSlowDelay(1500ms);
  for (const auto& c : failureCases()) {
    TargetResult r = probeTarget(relay.port(), target(c.url), config, c.limit);
    EXPECT_FALSE(r.OK) << c.url;
    EXPECT_EQ(r.Err, c.err) << c.url;
  }
  EXPECT_EQ(relay.lastConnectHost(), "127.0.0.1");
}

TEST(HttpPing, ThreeRequestsGiveTheSmallestTime) {
  FakeHttpTargets http;
  auto [ok, ms] = httpPing(std::nullopt, http.url("/ok"), 2s);
  EXPECT_TRUE(ok);
  EXPECT_GT(ms, 0);
  EXPECT_EQ(http.hits("/ok"), 3);
  EXPECT_EQ(http.lastHeader("User-Agent"), "");
}

TEST(HttpPing, FailedFirstRequestEndsThePing) {
  FakeHttpTargets http;
  auto [ok, ms] = httpPing(std::nullopt, http.url("/flaky"), 1s);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ms, 0);
  // This path fails once and then answers, as the probe's retry test shows. The ping must not
  // retry: a single hit means it gave up at the first failure.
  EXPECT_EQ(http.hits("/flaky"), 1);
}

TEST(HttpPing, WorksThroughSocks) {
  FakeHttpTargets http;
  Socks5Relay relay;
  auto [ok, ms] = httpPing(relay.port(), http.url("/missing"), 2s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(http.hits("/missing"), 3);
  // Only a lower bound, since the three requests may share one kept-alive connection. A 404 counts
  // as an answer here too.
  EXPECT_GE(relay.connects(), 1);
}

}  // namespace
}  // namespace vesk
