#include "net/socket.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/socks5.h"
#include "support/fakes/fault_servers.h"
#include "support/fakes/http_targets.h"
#include "support/fakes/socks5_relay.h"
#include "support/testenv.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpTargets;
using fakes::FaultServers;
using fakes::NetFault;
using fakes::Socks5Relay;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "http://127.0.0.1:PORT/" → "127.0.0.1:PORT"
std::string hostPortOf(const std::string& url) { return url.substr(7, url.size() - 8); }

TEST(SplitHostPort, AcceptsNamesAndBracketedIPv6) {
  struct Case {
    std::string in, host;
    int port;  // -1: an error
  };
  // A bare IPv6 address is refused because its last colon could belong to the address or to the
  // port; brackets settle that. An empty host is accepted, an empty port is not, and 65536 is one
  // above the highest port.
  const std::vector<Case> cases = {
      {"127.0.0.1:30120", "127.0.0.1", 30120}, {"game.example:1", "game.example", 1},
      {"[2001:db8::1]:443", "2001:db8::1", 443}, {":80", "", 80},
      {"2001:db8::1:443", "", -1},               {"host", "", -1},
      {"host:", "", -1},                         {"host:65536", "", -1},
      {"host:12a", "", -1},                      {"[::1]443", "", -1},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(ResolveUDP4, TakesIPv4OnlyAndUnknownNamesFailAsNoSuchHost) {
  auto ok = resolveUDP4("127.0.0.1:30120");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->str(), "127.0.0.1:30120");
  // localhost may stand for ::1 as well, so the result is checked to be the IPv4 one.
  auto local = resolveUDP4("localhost:5");
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_FALSE(local->v6);
  EXPECT_FALSE(resolveUDP4("[::1]:30120"));
  auto unknown = resolveUDP4(test::kUnresolvableHost + ":1");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(contains(unknown.error().text, "no such host")) << unknown.error().text;
}

TEST(Socket, ReadPastTheDeadlineIsAnIoTimeout) {
  auto udp = Socket::listenUDP(NetAddr::ipv4(127, 0, 0, 1, 0));
  ASSERT_TRUE(udp);
  // The deadline is a point in time, not a duration. The test sends nothing to this socket, so the
  // deadline is what ends the read.
  udp->setDeadline(Socket::Clock::now() + 50ms);
  std::array<uint8_t, 16> buf{};
  auto r = udp->receiveFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().text, "i/o timeout")) << r.error().text;
}

TEST(Socket, DatagramsTravelBetweenSockets) {
  auto a = Socket::listenUDP(NetAddr::ipv4(127, 0, 0, 1, 0));
  ASSERT_TRUE(a);
  // Port 0 lets the system choose, so the real port has to be read back before the other socket
  // can dial it.
  auto addr = a->localAddr();
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->port, 0);
  auto b = Socket::dialUDP(*addr);
  ASSERT_TRUE(b);
  const std::array<uint8_t, 3> hello{1, 2, 3};
  ASSERT_TRUE(b->send(hello));
  // Bounds the wait, so a lost datagram fails the test rather than blocking it.
  a->setDeadline(Socket::Clock::now() + 1s);
  std::array<uint8_t, 16> buf{};
  NetAddr from;
  auto n = a->receiveFrom(buf, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from.str(), b->localAddr()->str());
}

TEST(Socket, DialToAClosedPortIsRefused) {
  auto r = Socket::dialTCP(hostPortOf(FakeHttpTargets::closedPortURL()), 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().text, "connection refused")) << r.error().text;
}

TEST(Socket, ReadFullReportsEndOfStream) {
  Socks5Relay relay({.fault = Socks5Relay::Fault::CloseAfterGreeting});
  auto s = Socket::dialTCP(relay.hostPort(), 1s);
  ASSERT_TRUE(s);
  // A SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The relay
  // closes after it, so the stream ends before readFull has its two bytes.
  const std::array<uint8_t, 3> greeting{5, 1, 0};
  ASSERT_TRUE(s->writeAll(greeting));
  s->setDeadline(Socket::Clock::now() + 2s);
  std::array<uint8_t, 2> reply{};
  auto r = s->readFull(reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "EOF");
}

TEST(Socks5UdpAssociate, ReportsTheRelayAndKeepsTheControlConnection) {
  Socks5Relay relay;
  auto a = socks5UdpAssociate(relay.port());
  ASSERT_TRUE(a) << a.error().text;
  // In SOCKS5 an association ends with its TCP connection, so the caller must keep ctrl open while
  // it uses the relay.
  EXPECT_TRUE(a->ctrl.valid());
  EXPECT_EQ(a->relay.str().substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(relay.openAssociations(), 1);
}

// The HTTP client gives its failures their kind and the words the logs have always shown,
// directly and through a SOCKS5 proxy that resolves the names.
TEST(HttpClientErrors, CarryTheirKindAndItsWords) {
  Socks5Relay relay;
  for (const std::optional<uint16_t> proxyPort : {std::optional<uint16_t>(), std::optional(relay.port())}) {
    FakeHttpTargets http;
    http.setSlowDelay(1s);
    FaultServers faults;
    // Only the timeout runs into its limit; the others have time for a loaded machine.
    struct Case {
      std::string url;
      ErrorKind kind;
      std::string words;
      std::chrono::milliseconds limit = 5s;
    };
    const std::vector<Case> cases = {
        {FakeHttpTargets::closedPortURL(), ErrorKind::Refused, "connection refused"},
        {"http://" + test::kUnresolvableHost + "/", ErrorKind::NoHost, "no such host"},
        {http.url("/slow"), ErrorKind::Timeout, "i/o timeout", 300ms},
        {faults.url(NetFault::BodyCut), ErrorKind::Cut, "unexpected EOF"},
    };
    for (const auto& c : cases) {
      HttpClient client({.timeout = c.limit, .proxyPort = proxyPort, .followRedirects = false});
      auto r = client.get(c.url);
      ASSERT_FALSE(r) << c.url;
      const std::string route = proxyPort ? "proxied " : "direct ";
      EXPECT_EQ(r.error().kind, c.kind) << route << c.url << ": " << r.error().text;
      EXPECT_TRUE(contains(r.error().text, c.words)) << route << c.url << ": " << r.error().text;
    }
  }
}

}  // namespace
}  // namespace vesk
