#include "singbox/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <system_error>

#include "net/http.h"
#include "platform/files.h"
#include "platform/network.h"
#include "support/corefixture.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"
#include "support/fakes/game_server.h"
#include "support/fakes/socks5_relay.h"
#include "util/task.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace vesk::test;

class ProbeConfig : public ConfiguredTest {};

TEST_F(ProbeConfig, OutboundRouteHasTheExactShape) {
  auto text = buildProbeConfig(
      node(R"({"type":"vless","uuid":"u","tag":"mine","server_port":443,"server":"1.2.3.4"})"), 1234, *cfg());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, R"({
  "dns": {
    "final": "dns-proxy",
    "servers": [
      {
        "detour": "proxy",
        "server": "1.1.1.1",
        "tag": "dns-proxy",
        "type": "udp"
      },
      {
        "detour": "proxy",
        "server": "8.8.8.8",
        "tag": "dns-proxy2",
        "type": "udp"
      },
      {
        "server": "1.1.1.1",
        "tag": "dns-direct",
        "type": "udp"
      }
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1234,
      "tag": "in",
      "type": "mixed"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    },
    {
      "server": "1.2.3.4",
      "server_port": 443,
      "tag": "proxy",
      "type": "vless",
      "uuid": "u"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-direct",
    "final": "proxy",
    "rules": [
      {
        "action": "route",
        "inbound": [
          "in"
        ],
        "outbound": "proxy"
      }
    ]
  }
})");
}

TEST_F(ProbeConfig, EndpointRoutesGoUnderEndpoints) {
  struct Case {
    std::string outbound;
    bool endpointFlag;
    bool underEndpoints;
  };
  const std::vector<Case> cases = {
      {R"({"type":"wireguard","private_key":"k","peers":[{"port":2408}]})", false, true},
      {R"({"type":"tailscale"})", false, true},
      {R"({"type":"socks","server":"127.0.0.1"})", true, true},
      {R"({"type":"socks","server":"127.0.0.1"})", false, false},
      {R"({"type":7})", false, false},
  };
  publish([](RemoteConfig& c) {
    c.Routing.DNSProxy = "9.9.9.9";
    c.Routing.DNSDirect.clear();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    auto text = buildProbeConfig(node(c.outbound, "Узел", c.endpointFlag), 5000, *cfg());
    ASSERT_TRUE(text) << text.error().text;
    const json doc = json::parse(*text);
    json route = json::parse(c.outbound);
    route["tag"] = "proxy";
    if (c.underEndpoints) {
      EXPECT_EQ(doc["endpoints"], json::array({route}));
      EXPECT_EQ(doc["outbounds"], json::parse(R"([{"tag":"direct","type":"direct"}])"));
    } else {
      EXPECT_FALSE(doc.contains("endpoints"));
      EXPECT_EQ(doc["outbounds"][1], route);
    }
    EXPECT_EQ(doc["dns"]["servers"][0]["server"], "9.9.9.9");
    EXPECT_EQ(doc["dns"]["servers"][2], json::parse(R"({"server":"1.1.1.1","tag":"dns-direct","type":"udp"})"));
  }
}

TEST_F(ProbeConfig, OutboundThatIsNoObjectNamesTheNode) {
  for (const std::string outbound : {"null", "[1]", "{broken", "\"text\""}) {
    SCOPED_TRACE(outbound);
    auto text = buildProbeConfig(node(outbound), 1, *cfg());
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error().text, StartsWith("Узел: "));
  }
  EXPECT_EQ(buildProbeConfig(node("null"), 1, *cfg()).error().text, "Узел: json: cannot unmarshal null into an object");
}

// The expected texts have sorted keys at every depth because the JSON object type orders them;
// array order and number forms stay as given. A missing tag is added and an old one is
// overwritten.
TEST(Retag, SetsTheTagAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"type":"direct"})", R"({"tag":"proxy","type":"direct"})"},
      {R"({"tag":"old","b":1.5,"a":{"z":1,"y":[2,"x"]}})", R"({"a":{"y":[2,"x"],"z":1},"b":1.5,"tag":"proxy"})"},
      {R"({})", R"({"tag":"proxy"})"},
  };
  for (const auto& c : cases) {
    auto got = retag(c.in, "proxy");
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->dump(), c.out);
  }
  // Only an object can carry a tag, so every other kind of JSON value fails, as do empty and
  // cut-off texts.
  for (const std::string bad : {"null", "[]", "", "{", "\"s\"", "12"}) EXPECT_FALSE(retag(bad, "proxy")) << bad;
}

// White space is trimmed from the ends of the whole text before the last n lines are taken, so a
// final line break does not count as a line. A blank line in the middle does: "a\n\nb" gives "a |
// | b". With eight lines and n = 6, l1 and l2 are dropped.
TEST(LastLines, KeepsTheLastLinesJoined) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b | c"},
      {"a\nb", 6, "a | b"},
      {"  one  ", 4, "one"},
      {" \n\t\n", 3, ""},
      {"a\n\nb", 3, "a |  | b"},
      {"l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n", 6, "l3 | l4 | l5 | l6 | l7 | l8"},
      {"a\nb", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

// The buffer starts at 262,143 bytes, so the ten-byte write is kept whole and brings it to
// 262,153. The next three bytes are dropped but still reported as written, so that the caller sees
// no short write.
TEST(LockedWriter, StopsKeepingAtTheCapButReportsEveryByte) {
  std::mutex mu;
  std::string buf(262'143, 'x');
  lockedWriter w{mu, buf};
  EXPECT_EQ(w.Write("0123456789"), 10u);  // below the cap at that moment: kept whole
  EXPECT_EQ(buf.size(), 262'153u);
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(buf.size(), 262'153u);
}

// A text of exactly 160 bytes stays whole; at 161 the last byte gives way to the ellipsis, which
// comes on top of the 160.
TEST(ShortError, CutsAfter160Bytes) {
  EXPECT_EQ(shortError(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(shortError(std::string(161, 'a')), std::string(160, 'a') + "…");
}

TEST(FreePorts, GivesDifferentPorts) {
  auto lease = freePorts(3);
  ASSERT_TRUE(lease) << lease.error().text;
  const auto& ports = lease->ports();
  ASSERT_EQ(ports.size(), 3u);
  // The set drops duplicates, so its size is 3 only when all ports differ.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u);
  for (int p : ports) EXPECT_GT(p, 0);
}

TEST(FreePorts, NeverHandsOutAPortThatAnotherLeaseHolds) {
  // The system reuses freed ports freely; with 200 held and 200 asked for again and again, a
  // shared port would turn up within a few rounds.
  auto held = freePorts(200);
  ASSERT_TRUE(held) << held.error().text;
  const std::set<int> heldPorts(held->ports().begin(), held->ports().end());
  for (int round = 0; round < 10; ++round) {
    // This lease ends with each round and gives its 200 ports back, while the first 200 stay held
    // throughout.
    auto more = freePorts(200);
    ASSERT_TRUE(more) << more.error().text;
    for (int p : more->ports()) ASSERT_FALSE(heldPorts.contains(p)) << "round " << round << ": port " << p;
  }
  // Given back when the lease ends, moved or not.
  PortLease moved = std::move(*held);
  moved = PortLease();
  auto again = freePorts(1);
  ASSERT_TRUE(again);
}

class ProbeCore : public ConfiguredTest {
 protected:
  Result<std::shared_ptr<singInstance>> start(const std::string& outbound, int& port) {
    port = freePorts(1)->ports().front();
    return startProbe(VESK_FAKECORE, *buildProbeConfig(node(outbound), port, *cfg()), {port});
  }
};

TEST_F(ProbeCore, CarriesTrafficUntilStopped) {
  fakes::LoopbackHttp target;
  target.http.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  target.start();

  int port = 0;
  auto probe = start(R"({"type":"socks","server":"127.0.0.1","server_port":1})", port);
  ASSERT_TRUE(probe) << probe.error().text;
  const fs::path dir = (*probe)->dir;
  EXPECT_EQ(dir.parent_path(), runDir());
  // Only the owner may read the file, since a route's members can include its credentials.
  EXPECT_EQ(fs::status(dir / "config.json").permissions() & fs::perms::all, fs::perms(0600));

  // The request enters the core through its mixed inbound, used here as the client's proxy.
  HttpClient client({.timeout = std::chrono::seconds(5), .proxyPort = static_cast<uint16_t>(port)});
  auto r = client.get(target.url("/hello"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hi");

  (*probe)->Stop();
  // The end has been signalled by the time Stop returns, and the folder is gone with it. A second
  // Stop and a null probe must both do nothing.
  EXPECT_TRUE((*probe)->done.fired());
  EXPECT_FALSE(fs::exists(dir));
  (*probe)->Stop();
  stopProbe(nullptr);
  EXPECT_TRUE(leftovers().empty());
}

// Three routes in one core, each leaving from its own loopback address: the strict stand-in
// accepts the configuration, and what enters each port leaves through that port's own route.
TEST_F(ProbeCore, SharedCoreCarriesEachPortThroughItsOwnRoute) {
  fakes::LoopbackHttp target;
  target.http.Get("/from", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });
  target.start();
  std::vector<Candidate> nodes;
  for (int i = 1; i <= 3; ++i)
    nodes.push_back(node(fmt::format(R"({{"type":"socks","server":"127.0.0.1","server_port":1,)"
                                     R"("inet4_bind_address":"127.0.1.{}"}})",
                                     i)));
  auto lease = freePorts(3);
  ASSERT_TRUE(lease);
  auto config = buildSharedProbeConfig(nodes, lease->ports(), *cfg());
  ASSERT_TRUE(config) << config.error().text;
  ASSERT_TRUE(checkCoreConfig(VESK_FAKECORE, *config));
  auto probe = startProbe(VESK_FAKECORE, *config, lease->ports());
  ASSERT_TRUE(probe) << probe.error().text;
  ProbeGuard stop{*probe};
  for (int i = 1; i <= 3; ++i) {
    HttpClient client(
        {.timeout = std::chrono::seconds(5), .proxyPort = static_cast<uint16_t>(lease->ports()[i - 1])});
    auto r = client.get(target.url("/from"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, fmt::format("127.0.1.{}", i));
  }
}

TEST_F(ProbeCore, SharedCoreLeavesOnlyTheNeverStartingRoutesPortClosed) {
  auto lease = freePorts(2);
  ASSERT_TRUE(lease);
  const std::vector<int>& ports = lease->ports();
  auto config =
      buildSharedProbeConfig({node(R"({"type":"socks"})"), node(R"({"type":"socks","fakecore":{"hang":true}})")}, ports,
                             *cfg());
  ASSERT_TRUE(config) << config.error().text;
  auto probe = startProbe(VESK_FAKECORE, *config, {ports[0]});
  ASSERT_TRUE(probe) << probe.error().text;
  ProbeGuard stop{*probe};
  EXPECT_FALSE(listensOn((*probe)->cmd.pid(), ports[1]));
}

TEST_F(ProbeConfig, SharedCoreResolvesEachRoutesClientsThroughThatRoute) {
  std::vector<Candidate> nodes = {node(R"({"type":"socks"})"), node(R"({"type":"wireguard"})")};
  auto text = buildSharedProbeConfig(nodes, {1001, 1002}, *cfg());
  ASSERT_TRUE(text) << text.error().text;
  const json doc = json::parse(*text);
  EXPECT_EQ(doc["outbounds"][1]["tag"], "proxy-1");
  EXPECT_EQ(doc["endpoints"][0]["tag"], "proxy-2");
  EXPECT_EQ(doc["inbounds"][1]["listen_port"], 1002);
  EXPECT_EQ(doc["route"]["rules"][1], json::parse(R"({"action":"route","inbound":["in-2"],"outbound":"proxy-2"})"));
  EXPECT_EQ(doc["dns"]["rules"][1], json::parse(R"({"action":"route","inbound":["in-2"],"server":"dns-proxy-2"})"));
  EXPECT_EQ(doc["dns"]["servers"][1]["detour"], "proxy-2");
  EXPECT_EQ(doc["dns"]["servers"][2]["tag"], "dns-direct");
  EXPECT_EQ(doc["dns"]["final"], "dns-direct");
  EXPECT_EQ(doc["route"]["default_domain_resolver"], "dns-direct");
}

// With the process already dead and its end signalled, stopping has only the folder left to
// remove.
TEST_F(ProbeCore, StopAfterTheCoreHasEndedRemovesItsFolder) {
  int port = 0;
  auto probe = start(R"({"type":"socks"})", port);
  ASSERT_TRUE(probe) << probe.error().text;
  ::kill(static_cast<pid_t>((*probe)->cmd.pid()), SIGKILL);
  ASSERT_TRUE((*probe)->done.waitFor(std::chrono::seconds(5)));
  stopProbe(*probe);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProbeCore, StartFailuresReportTheCoresLastLines) {
  struct Case {
    std::string name;
    std::string outbound;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exits at once", R"({"type":"socks","fakecore":{"exit":"l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n"}})",
       "ядро завершилось: l3 | l4 | l5 | l6 | l7 | l8"},
      // Without the path of the file it could not decode: the complaint is what counts.
      {"rejects its configuration", R"({"type":"socks","x":1})",
       "ядро завершилось: FATAL outbounds[1].x: json: unknown field \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    auto probe = start(c.outbound, port);
    ASSERT_FALSE(probe);
    // Only the beginning is compared, so text after the expected part does not matter.
    EXPECT_THAT(probe.error().text, StartsWith(c.error));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ProbeCore, AnotherProgramOnItsPortIsNoReadyCore) {
  // Answering the port is not enough: the core cannot listen there, so it is not ready.
  fakes::Socks5Relay outsider;
  const int port = outsider.port();
  auto probe = startProbe(VESK_FAKECORE, *buildProbeConfig(node(R"({"type":"socks"})"), port, *cfg()), {port});
  ASSERT_FALSE(probe);
  EXPECT_THAT(probe.error().text, StartsWith("ядро завершилось: "));
  EXPECT_THAT(probe.error().text, HasSubstr(fmt::format("127.0.0.1:{}", port)));
  EXPECT_TRUE(leftovers().empty());
}

// A core whose output waiter cannot be started has nobody to stop it later: it is stopped at once.
TEST_F(ProbeCore, CoreWhoseWaiterCannotStartIsStopped) {
  int port = 0;
  // With 0 the very next task start fails; -1 switches this off again, and has to come before the
  // checks so that nothing after it is affected.
  failTaskStartsForTests(0);
  EXPECT_THROW((void)start(R"({"type":"socks"})", port), std::system_error);
  failTaskStartsForTests(-1);
  EXPECT_TRUE(leftovers().empty());
  // The folder being gone does not prove that the process has ended, so running cores are counted
  // as well.
  EXPECT_EQ(coresInRunDir(), 0);
}

TEST_F(ProbeCore, MissingExecutableLeavesNothingBehind) {
  auto probe = startProbe(dataDir() / "no-such-core", "{}", {1});
  ASSERT_FALSE(probe);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProbeCore, CheckCoreConfigPassesTheCoresVerdict) {
  const std::string good = *buildProbeConfig(node(R"({"type":"socks"})"), 1080, *cfg());
  EXPECT_TRUE(checkCoreConfig(VESK_FAKECORE, good));

  auto refused = checkCoreConfig(VESK_FAKECORE, *buildProbeConfig(node(R"({"type":"socks","fakecore":{"check_error":"bad route"}})"), 1080, *cfg()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "exit status 1: FATAL bad route");

  auto broken = checkCoreConfig(VESK_FAKECORE, "{");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text, StartsWith("exit status 1: FATAL decode config at "));

  auto missing = checkCoreConfig(dataDir() / "no-such-core", good);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, HasSubstr("no-such-core"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vesk
