#include "check/gamequery.h"

#include <gtest/gtest.h>

#include <thread>

#include "check/route.h"
#include "helpers.h"
#include "support/fakes/game_server.h"
#include "support/fakes/http_targets.h"
#include "support/fakes/socks5_relay.h"
#include "support/testenv.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGameServer;
using fakes::Socks5Relay;

// Four FF bytes and twelve characters of text make the 16; no terminating zero belongs to the
// packet.
const std::string kQuery("\xFF\xFF\xFF\xFFgetinfo vesk", 16);

TEST(GameQuery, DirectSamplesCarryTheQueryPacketAndAllAnswer) {
  FakeGameServer game;
  UdpSamples s = udpGetinfoSamples("direct", std::nullopt, game.endpoint(), 3, 1s);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.samples.size(), 3u);
  EXPECT_EQ(s.lossPct, 0);
  EXPECT_EQ(game.udpQueries(), 3);
  EXPECT_EQ(game.lastQuery(), kQuery);
  for (double ms : s.samples) EXPECT_GT(ms, 0);
}

TEST(GameQuery, DirectReplyNeedsFourBytesBeginningFFFF) {
  struct Case {
    std::string reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string("\xFF\xFF\x01\x02", 4), true},
      {std::string("\xFF\xFF\x01", 3), false},
      {std::string("\xFF\xFE\x01\x02\x03", 5), false},
      {"infoResponse", false},
  };
  FakeGameServer game;
  for (const auto& c : cases) {
    game.setReply(c.reply);
    // A refused reply counts as none, so only the accepted one needs the time a loaded machine may take.
    UdpSamples s = udpGetinfoSamples("direct", std::nullopt, game.endpoint(), 1, c.accepted ? 3s : 200ms);
    EXPECT_EQ(s.ok, c.accepted) << ::testing::PrintToString(c.reply);
  }
}

TEST(GameQuery, LostSamplesCountTowardsLossAndMedianUsesTheRest) {
  FakeGameServer game;
  game.dropQueries({1, 3});
  UdpSamples s = udpGetinfoSamples("direct", std::nullopt, game.endpoint(), 5, 1s);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.samples.size(), 3u);
  EXPECT_DOUBLE_EQ(s.lossPct, 40);

  game.dropQueries({});
  game.setUdpDelay(30ms);
  auto [ok, ms, loss] = udpGetinfo("direct", std::nullopt, game.endpoint(), 3, 1s);
  EXPECT_TRUE(ok);
  EXPECT_GE(ms, 30);
  EXPECT_EQ(loss, 0);
}

TEST(GameQuery, NoAnswersOrNoConnectionMeanFullLoss) {
  FakeGameServer silent;
  silent.setUdpSilent(true);
  FakeGameServer closed({.udp = false, .http = false});
  struct Case {
    std::optional<uint16_t> proxyPort;
    std::string server;
  };
  const std::vector<Case> cases = {
      {std::nullopt, silent.endpoint()},
      {std::nullopt, closed.endpoint()},
      {std::nullopt, "[::1]:30120"},  // the query goes to IPv4 addresses only
      {std::nullopt, test::kUnresolvableHost + ":30120"},
      {fakes::FakeHttpTargets::closedPort(), silent.endpoint()},
  };
  for (const auto& c : cases) {
    UdpSamples s = udpGetinfoSamples("relay", c.proxyPort, c.server, 2, 100ms);
    EXPECT_FALSE(s.ok) << c.server;
    EXPECT_TRUE(s.samples.empty()) << c.server;
    EXPECT_DOUBLE_EQ(s.lossPct, 100) << c.server;
    auto [ok, ms, loss] = udpGetinfo("relay", c.proxyPort, c.server, 1, 100ms);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ms, 0);
    EXPECT_EQ(loss, 100);
  }
  EXPECT_EQ(silent.udpQueries(), 3);
}

TEST(GameQuery, RelayedQueryReadsThePayloadAtEachAddressTypesOffset) {
  FakeGameServer game;
  for (auto header : {Socks5Relay::ReplyHeader::IPv4, Socks5Relay::ReplyHeader::Name, Socks5Relay::ReplyHeader::IPv6}) {
    Socks5Relay relay({.replyHeader = header});
    UdpSamples s = udpGetinfoSamples("relay", relay.port(), game.endpoint(), 2, 1s);
    EXPECT_TRUE(s.ok) << static_cast<int>(header);
    EXPECT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(relay.datagrams(), 2);
  }
  EXPECT_EQ(game.lastQuery(), kQuery);
}

TEST(GameQuery, RelayedReplyNeedsFiveBytesOfPayload) {
  FakeGameServer game;
  Socks5Relay relay;
  game.setReply(std::string("\xFF\xFF\x01\x02", 4));
  EXPECT_FALSE(udpGetinfoSamples("relay", relay.port(), game.endpoint(), 1, 200ms).ok);
  game.setReply(std::string("\xFF\xFF\x01\x02\x03", 5));
  EXPECT_TRUE(udpGetinfoSamples("relay", relay.port(), game.endpoint(), 1, 1s).ok);
}

TEST(GameQuery, SocksNegotiationFailuresAndRelayAddressFallbacks) {
  FakeGameServer game;
  struct Case {
    Socks5Relay::Fault fault;
    std::string error;  // empty: the association works
  };
  const std::vector<Case> cases = {
      {Socks5Relay::Fault::RejectMethod, "socks: метод не принят"},
      {Socks5Relay::Fault::CloseAfterGreeting, "socks: метод не принят"},
      {Socks5Relay::Fault::RejectAssociate, "socks: UDP ASSOCIATE отклонён"},
      {Socks5Relay::Fault::RelayUnspecified, ""},
      {Socks5Relay::Fault::RelayByName, ""},
  };
  for (const auto& c : cases) {
    Socks5Relay relay({.fault = c.fault});
    auto s = newSocksUDP(relay.port(), game.endpoint());
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << static_cast<int>(c.fault);
      EXPECT_EQ(s.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text;
    // However the relay gave its address, datagrams must go to loopback. The expected text borrows
    // the association's own port, so this line checks the address alone and the next one rules out
    // port 0.
    EXPECT_EQ(s->relay.str(), "127.0.0.1:" + std::to_string(s->relay.port));
    EXPECT_NE(s->relay.port, 0);
    auto ms = s->Ping(1s);
    EXPECT_TRUE(ms) << static_cast<int>(c.fault);
    (void)s->Close();
  }
}

TEST(GameQuery, HeaderAddressesTheServerAndCloseEndsTheAssociation) {
  FakeGameServer game;
  Socks5Relay relay;
  auto s = newSocksUDP(relay.port(), game.endpoint());
  ASSERT_TRUE(s) << s.error().text;
  const std::array<uint8_t, 10> want{0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(game.port() >> 8),
                                     static_cast<uint8_t>(game.port() & 0xFF)};
  EXPECT_EQ(s->header, want);
  EXPECT_EQ(relay.openAssociations(), 1);
  (void)s->Close();
  for (int i = 0; i < 100 && relay.openAssociations() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay.openAssociations(), 0);

  // The sampler closes its association on the way out, too.
  EXPECT_TRUE(udpGetinfoSamples("relay", relay.port(), game.endpoint(), 1, 1s).ok);
  for (int i = 0; i < 100 && relay.openAssociations() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay.openAssociations(), 0);
  EXPECT_EQ(relay.associations(), 2);
}

TEST(GameQuery, LivePingAsksTheConfiguredServer) {
  FakeGameServer game;
  publishConfig(test::loopbackConfig(game.port()), "test");
  const LivePing ping = livePing();
  EXPECT_TRUE(ping.ok);
  EXPECT_GT(ping.ms, 0);
  EXPECT_EQ(ping.lossPct, 0);
  EXPECT_EQ(game.udpQueries(), 3);
}

// The budget of one source: the burst at once, then two a second; a moment past the latest takes
// nothing.
TEST(GetinfoBudget, BurstFirstThenTwoASecond) {
  using Clock = GetinfoBudget::Clock;
  GetinfoBudget budget;
  const Clock::time_point t0{std::chrono::seconds(100)};
  const Clock::time_point far = t0 + 1h;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(budget.take(t0, far), t0) << i;
  EXPECT_EQ(budget.take(t0, far), t0 + 500ms);
  EXPECT_EQ(budget.take(t0, far), t0 + 1000ms);
  // A slot past the latest is not taken: the next one asked for is still the same.
  EXPECT_EQ(budget.take(t0, t0 + 1000ms), std::nullopt);
  EXPECT_EQ(budget.take(t0, far), t0 + 1500ms);
  // A rest refills it, never beyond the burst.
  const Clock::time_point later = t0 + 1h;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(budget.take(later, far + 1h), later) << i;
  EXPECT_EQ(budget.take(later, far + 1h), later + 500ms);
}

// Twenty samples against a server that limits its answers as the real one does: all answered,
// where unpaced queries past the burst would be counted as loss. The live pings leave from the
// same address and take from the same budget; a route through a node has its own.
TEST(GameQuery, SamplesArePacedToTheServersLimitAndLivePingsShareTheDirectBudget) {
  FakeGameServer game(FakeGameServer::Options{.limited = true});
  publishConfig(test::loopbackConfig(game.port()), "test");
  UdpSamples s = udpGetinfoSamples("direct", std::nullopt, game.endpoint(), 20, 1s);
  EXPECT_EQ(s.samples.size(), 20u);
  EXPECT_EQ(s.lossPct, 0);
  // The server's limit is used up now; the live pings wait for their moments.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(livePing().lossPct, 0) << i;
  EXPECT_EQ(game.udpQueries(), 26);

  // Another source's budget is full whatever the direct route took: it starts with its burst.
  const auto now = GetinfoBudget::Clock::now();
  for (int i = 0; i < 9; ++i) EXPECT_LE(*takeGetinfoSlot("node-a", game.endpoint(), now + 1h), now + 100ms);
}

TEST(GameQuery, SilentRouteStopsAfterFiveSamplesAndAFadingOneWithinTheSpan) {
  FakeGameServer game;
  game.setUdpSilent(true);
  UdpSamples silent = udpGetinfoSamples("direct", std::nullopt, game.endpoint(), 20, 100ms);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.lossPct, 100);
  EXPECT_EQ(game.udpQueries(), 5);

  // Answers the first query only: the loss is over the samples taken before the span ran out.
  FakeGameServer fading;
  std::set<int> later;
  for (int i = 1; i < 40; ++i) later.insert(i);
  fading.dropQueries(later);
  UdpSamples s = udpGetinfoSamples("direct", std::nullopt, fading.endpoint(), 40, 1s);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.samples.size(), 1u);
  EXPECT_LT(fading.udpQueries(), 40);
  EXPECT_DOUBLE_EQ(s.lossPct, 100.0 * (fading.udpQueries() - 1) / fading.udpQueries());
}

}  // namespace
}  // namespace vesk
