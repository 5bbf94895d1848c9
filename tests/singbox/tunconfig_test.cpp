#include "singbox/tunconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "net/dns.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk {
namespace {
using namespace std::chrono_literals;
using test::slurp;

// A DNS server on a loopback address: A records from its table, an empty answer for
// hosts mapped to no address, "no such name" for the rest; a silent one never answers.
class FakeDns {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;

  // Binding happens before the constructor returns, so port() is settled by then and queries sent
  // right away wait in the socket until the thread reads them.
  FakeDns(const std::string& address, int port, Table table, bool silent)
      : address_(address), table_(std::move(table)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // A failed bind leaves port_ at 0 and no thread running; the destructor copes with that
    // through joinable().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // With port 0 the kernel picks a free port, so the real number has to be read back from the
    // socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts last because serve() uses fd_, which must be bound by then. After this
    // point table_ and silent_ are only read, so they need no lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first would take
  // the descriptor away while serve() may still be polling it.
  ~FakeDns() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }  // 0 when the address could not be bound
  const std::string& address() const { return address_; }

 private:
  void serve() {
    unsigned char buf[512];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout makes the loop look at done_ again, which bounds how long the destructor
      // waits when no query comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header is 12 bytes, so anything shorter holds no question. A silent server still
      // reads the query and drops it, so the client sees a timeout and not a closed port.
      if (n < 12 || silent_) continue;
      // The question: labels from byte 12 up to the zero length, then type and class.
      size_t pos = 12;
      std::string name;
      // Each label is a length byte followed by that many characters. For "a.test" the bytes are
      // 1, "a", 4, "test", 0, so pos goes 12, 14, 19 and stops on the zero.
      while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + pos + 1), buf[pos]);
        pos += buf[pos] + 1;
      }
      // From the zero byte: one for itself, two for the type, two for the class. For "a.test" that
      // is 19 + 5 = 24.
      const size_t questionEnd = pos + 5;
      if (questionEnd > static_cast<size_t>(n)) continue;
      // Type A is 1 in network byte order. Other types, such as AAAA, get an answer without
      // records, even for a known name.
      const bool typeA = buf[pos + 1] == 0 && buf[pos + 2] == 1;
      const auto found = table_.find(name);

      // Starting from the query's own bytes keeps its ID and question, which a resolver compares
      // with what it sent.
      std::string reply(reinterpret_cast<char*>(buf), questionEnd);
      // Marks the message as a response and sets the recursion desired bit.
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(found == table_.end() ? 0x83 : 0x80);  // NXDOMAIN for unknown names
      reply[4] = 0, reply[5] = 1;
      // Zero both for a name mapped to no address and for a question of another type; the reply
      // code above then still says the name exists.
      const size_t answers = found != table_.end() && typeA ? found->second.size() : 0;
      reply[6] = 0, reply[7] = static_cast<char>(answers);
      // Clears the authority and additional counts. The query may have carried an additional
      // record, but the reply was cut at questionEnd and no longer holds it.
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      for (size_t i = 0; i < answers; ++i) {
        // 0xc0 0x0c points back to the name at byte 12; then come type A, class IN, a lifetime of
        // 60 seconds and a data length of 4.
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
        in_addr a{};
        ::inet_pton(AF_INET, found->second[i].c_str(), &a);
        // inet_pton already wrote the address in network order, so its four bytes go in as they
        // are.
        reply.append(reinterpret_cast<const char*>(&a), 4);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string address_;
  Table table_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread sets it while the server thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// DNS servers on distinct 127.0.0.x addresses, on port 53 where the test may bind it, otherwise
// on one free port that the resolver is then pointed at.
std::vector<std::unique_ptr<FakeDns>> startServers(const std::vector<std::pair<FakeDns::Table, bool>>& answers) {
  std::random_device rd;
  // Gives 20 to 219; the index is added to it, so three servers reach 221 at most and the last
  // octet stays valid.
  const int first = 20 + static_cast<int>(rd() % 200);
  std::vector<std::unique_ptr<FakeDns>> servers;
  auto address = [&](size_t i) { return "127.0.0." + std::to_string(first + static_cast<int>(i)); };
  for (size_t i = 0; i < answers.size(); ++i)
    servers.push_back(std::make_unique<FakeDns>(address(i), 53, answers[i].first, answers[i].second));
  // The resolver has one port for all servers, so a single failed bind on 53 rules that port out
  // for the whole group.
  bool all = true;
  for (const auto& s : servers) all = all && s->port() == 53;
  if (all) {
    setDnsPortForTests(53);
    return servers;
  }
  // Stops the servers that did get port 53 before their addresses are used again on another port.
  servers.clear();
  // Port 0 lets the kernel choose for the first server; the rest then ask for the same number on
  // their own addresses. An empty list never gets here, since all stays true for it.
  servers.push_back(std::make_unique<FakeDns>(address(0), 0, answers[0].first, answers[0].second));
  const int port = servers[0]->port();
  for (size_t i = 1; i < answers.size(); ++i)
    servers.push_back(std::make_unique<FakeDns>(address(i), port, answers[i].first, answers[i].second));
  setDnsPortForTests(port);
  return servers;
}

// An IPv4 address mapped into IPv6 counts as IPv4. Real IPv6 and text that is no address give an
// empty string, not an error.
TEST(Subnet24, FormatsTheNetworkOfIPv4Addresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.77", "203.0.113.0/24"},
      {"8.8.8.8", "8.8.8.0/24"},
      {"::ffff:192.0.2.1", "192.0.2.0/24"},
      {"0.0.0.0", "0.0.0.0/24"},
      {"2001:db8::1", ""},
      {"::1", ""},
      {"not an address", ""},
      {"", ""},
      {"256.1.1.1", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(subnet24(in), want) << in;
}

TEST(RouteAddress, ConcatenatesInOrderWithoutEmptiesOrRepeats) {
  RemoteConfig c;
  c.Routing.PublicDNS = {"8.8.8.8", "1.1.1.1"};
  c.Server.Address = "192.0.2.10";
  c.Routing.StaticNets = {"203.0.113.0/24", "", "8.8.8.8/32"};
  c.Routing.ProxyCIDRs = {"198.51.100.0/24"};
  EXPECT_EQ(buildRouteAddress(c, {"100.64.1.0/24", "203.0.113.0/24", "198.18.0.0/15", "100.64.1.0/24"}),
            (std::vector<std::string>{"198.18.0.0/15", "8.8.8.8/32", "1.1.1.1/32", "192.0.2.10/32", "203.0.113.0/24",
                                      "198.51.100.0/24", "100.64.1.0/24"}));

  RemoteConfig bare;
  EXPECT_EQ(buildRouteAddress(bare, {}), std::vector<std::string>{"198.18.0.0/15"}) << "no server: no /32 entry";
}

class TunConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    config_ = *c;
    publishConfig(config_, "встроенный");
  }
  void publish(const std::function<void(RemoteConfig&)>& change) {
    RemoteConfig c = config_;
    change(c);
    publishConfig(c, "встроенный");
  }
  static Json build(const Candidate& cand, const std::vector<std::string>& routeAddress = {"198.18.0.0/15"}) {
    auto text = buildTunConfig(cand, *cfg(), "/ctl/sing-box.log", routeAddress);
    EXPECT_TRUE(text) << (text ? "" : text.error().text);
    return text ? Json::parse(*text) : Json();
  }
  RemoteConfig config_;
};

Candidate node(const std::string& outbound, bool endpoint = false) {
  Candidate c;
  c.ID = "node:n1";
  c.Name = "Узел 1";
  c.Kind = RouteKind::Node;
  c.Outbound = outbound;
  c.Endpoint = endpoint;
  return c;
}

TEST_F(TunConfig, BuiltInConfigurationMatchesTheExpectedDocument) {
  const auto routeAddress = buildRouteAddress(config_, {"203.0.113.0/24", "8.8.8.8/32", "198.51.100.0/24"});
  auto text =
      buildTunConfig(node(R"({"type":"socks","tag":"n1","server":"203.0.113.5","server_port":1080,"version":"5"})"),
                     config_, "/ctl/sing-box.log", routeAddress);
  ASSERT_TRUE(text) << text.error().text;
  // The compiler may name this file relative to the build folder.
  const auto here = std::filesystem::path(VESK_BUILD_DIR) / __FILE__;
  const auto expected = slurp(here.parent_path() / "tunconfig_expected.json");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(*text + "\n", expected);
}

TEST_F(TunConfig, EmptyProxyDomainsKeepAnEmptyRuleList) {
  publish([](RemoteConfig& c) { c.Routing.ProxyDomains.clear(); });
  const auto doc = build(node(R"({"type":"socks","server":"203.0.113.5","server_port":1080})"));
  ASSERT_TRUE(doc["dns"].contains("rules"));
  EXPECT_EQ(doc["dns"]["rules"], Json::array());
}

// sing-box tries route rules in order, so positions are checked and not just presence.
TEST_F(TunConfig, NoPublicDnsLeavesThreeRouteRules) {
  publish([](RemoteConfig& c) { c.Routing.PublicDNS.clear(); });
  const auto rules = build(node(R"({"type":"socks","server":"203.0.113.5","server_port":1080})"))["route"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["action"], "sniff");
  EXPECT_EQ(rules[1]["action"], "hijack-dns");
  EXPECT_EQ(rules[2], Json::parse(R"({"ip_is_private": true, "outbound": "direct"})"));
}

// Three things send a route to "endpoints": the type wireguard, the type tailscale, or the
// candidate's flag, even with type socks. The route's own tag, here "warp", is replaced by
// "proxy".
TEST_F(TunConfig, EndpointRoutesGoUnderEndpoints) {
  const std::string wireguard = R"({"type":"wireguard","tag":"warp","mtu":1280,"private_key":"k"})";
  const std::pair<Candidate, const char*> cases[] = {
      {node(wireguard), "wireguard"},
      {node(R"({"type":"tailscale"})"), "tailscale"},
      {node(R"({"type":"socks","server":"203.0.113.5"})", true), "endpoint flag"},
  };
  for (const auto& [cand, why] : cases) {
    const auto doc = build(cand);
    EXPECT_EQ(doc["outbounds"], Json::parse(R"([{"tag": "direct", "type": "direct"}])")) << why;
    ASSERT_EQ(doc["endpoints"].size(), 1u) << why;
    EXPECT_EQ(doc["endpoints"][0]["tag"], "proxy") << why;
  }
  const auto wg = build(node(wireguard))["endpoints"][0];
  EXPECT_EQ(wg["mtu"], 1280);
  EXPECT_EQ(wg["private_key"], "k");

  // For an ordinary route the key is absent, not empty, and the proxy follows the direct outbound.
  const auto plain = build(node(R"({"type":"socks","server":"203.0.113.5"})"));
  EXPECT_FALSE(plain.contains("endpoints"));
  ASSERT_EQ(plain["outbounds"].size(), 2u);
  EXPECT_EQ(plain["outbounds"][1]["tag"], "proxy");
}

TEST_F(TunConfig, EmptyDirectDnsFallsBackToCloudflare) {
  publish([](RemoteConfig& c) { c.Routing.DNSDirect.clear(); });
  const auto servers = build(node(R"({"type":"socks"})"))["dns"]["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["type"], "fakeip");
  // Comparing the whole object makes an added detour key fail the test.
  EXPECT_EQ(servers[1], Json::parse(R"({"server": "1.1.1.1", "tag": "dns-direct", "type": "udp"})"))
      << "no detour: the core refuses one to an option-less direct outbound";
}

TEST_F(TunConfig, EmptyRouteAddressListBecomesTheFakeRange) {
  const auto doc = build(node(R"({"type":"socks"})"), {});
  EXPECT_EQ(doc["inbounds"][0]["route_address"], Json::parse(R"(["198.18.0.0/15"])"));
}

TEST_F(TunConfig, OutboundThatIsNoObjectFails) {
  for (const char* bad : {"", "null", "[1]", "{\"type\":", "\"socks\""})
    EXPECT_FALSE(buildTunConfig(node(bad), config_, "/ctl/sing-box.log", {})) << bad;
}

TEST(ResolveViaServer, AsksOnlyTheGivenServerForIPv4) {
  auto servers = startServers({
      {{{"game.test", {"203.0.113.7", "203.0.113.9"}}, {"v6only.test", {}}}, false},
      {{}, true},
  });
  const auto& dns = servers[0]->address();
  EXPECT_EQ(resolveViaServer("game.test", dns, 2s), (std::vector<std::string>{"203.0.113.7", "203.0.113.9"}));
  EXPECT_TRUE(resolveViaServer("v6only.test", dns, 2s).empty()) << "no IPv4 answer";
  EXPECT_TRUE(resolveViaServer("missing.test", dns, 2s).empty()) << "no such name";
  // A server that never answers costs the time allowed, hence the short limit here and the longer
  // one for servers that do answer.
  EXPECT_TRUE(resolveViaServer("game.test", servers[1]->address(), 300ms).empty()) << "silent server";
  EXPECT_TRUE(resolveViaServer("game.test", "dns.example", 300ms).empty()) << "server that is no address";
}

TEST(ResolveProxyNets, CollectsDistinctNetworksFromEveryHostAndServer) {
  auto servers = startServers({
      {{{"a.test", {"203.0.113.7"}}, {"b.test", {"203.0.113.200"}}, {"v6.test", {}}}, false},
      {{{"a.test", {"192.0.2.5"}}, {"c.test", {"198.51.100.1", "198.51.100.2"}}}, false},
      {{}, true},
  });
  std::vector<std::string> dns;
  for (const auto& s : servers) dns.push_back(s->address());
  const auto nets = resolveProxyNets({"a.test", "b.test", "c.test", "v6.test"}, dns);
  EXPECT_EQ(std::set<std::string>(nets.begin(), nets.end()),
            (std::set<std::string>{"203.0.113.0/24", "192.0.2.0/24", "198.51.100.0/24"}));
  // The set above ignores order but also hides repeats, so the length is checked separately.
  EXPECT_EQ(nets.size(), 3u);
}

TEST(ResolveProxyNets, NothingAnsweringGivesNothing) {
  auto servers = startServers({{{}, true}});
  EXPECT_TRUE(resolveProxyNets({"a.test", "b.test"}, {servers[0]->address()}).empty());
  EXPECT_TRUE(resolveProxyNets({}, {servers[0]->address()}).empty());
}

}  // namespace
}  // namespace vesk
