// The launcher's routing-core configurations against the stand-in core, which is as strict as
// the real one: what it refuses, what only a start shows, and that our own documents pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "net/http.h"
#include "support/corefixture.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"
#include "warp/warp.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace vesk::test;

// How the stand-in core ended and what it printed; no code when it still ran after 10 s.
struct CoreAnswer {
  // Also empty when the process could not be started; output then holds the reason for that.
  std::optional<int> code;
  std::string output;
};

// A core that outlives the wait is killed and waited for, so that it neither lingers nor keeps its
// output open. The code stays empty in that case, which makes a comparison with any expected exit
// code fail.
CoreAnswer runStandIn(const std::vector<std::string>& args) {
  auto child = startProcess(VESK_FAKECORE, args);
  if (!child) return {std::nullopt, child.error().text};
  CoreAnswer answer;
  answer.code = child->wait(10s);
  if (!answer.code) {
    child->kill();
    (void)child->wait();
  }
  answer.output = child->readAll();
  return answer;
}

Candidate route(std::string outbound, bool endpoint = false) {
  return Candidate{.ID = "n1",
                   .Name = "Узел",
                   .Kind = RouteKind::Node,
                   .Region = "",
                   .Detail = "",
                   .Outbound = std::move(outbound),
                   .Endpoint = endpoint};
}

// A WARP entry point on loopback, with keys of the right length.
Candidate warpRoute() {
  // A key is 32 bytes, which base64 writes as 44 characters with one "=" at the end: 43 letters
  // and the sign. A shorter text such as "AAAA" is still valid base64 but decodes to 3 bytes only,
  // which one of the cases below relies on.
  WarpAccount account;
  account.PrivateKey = std::string(43, 'A') + "=";
  account.PeerPublic = std::string(43, 'B') + "=";
  account.AddressV4 = "172.16.0.2";
  account.Reserved = {1, 2, 3};
  return route(warpEndpointJSON(account, "warp", "127.0.0.1", 2408), true);
}

class StrictCore : public ConfiguredTest {
 protected:
  // The target is started before any test body runs, so its URL is ready for fetchThrough.
  StrictCore() {
    target.http.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    target.start();
  }
  // Each call overwrites the same file, so a configuration has to be done with before the next one
  // is written.
  fs::path write(const std::string& text) {
    const fs::path path = dataDir() / "case.json";
    spit(path, text);
    return path;
  }
  // The body of /hello fetched through the probe core's port, or the failure.
  Result<std::string> fetchThrough(int port) {
    // The time limit matters for routes that never connect: the fetch ends with an error instead
    // of holding up the test.
    HttpClient client({.timeout = 5s, .proxyPort = static_cast<uint16_t>(port)});
    return VESK_TRY(client.get(target.url("/hello"))).body;
  }

  fakes::LoopbackHttp target;
};

// What sing-box 1.14.1 (1.13.11 for WireGuard endpoints) answers to each, measured on the binaries.
TEST_F(StrictCore, RefusesWhatTheRealCoreRefusesWithItsWords) {
  struct Case {
    const char* why;
    std::function<void(json&)> change;
    std::string checkOutput;  // "@" stands for the configuration's path; empty: check passes
    std::string runOutput;
  };
  const json warp = json::parse(warpRoute().Outbound);
  // The probe configuration with a WARP endpoint beside its node, changed by change.
  const auto withWarp = [&](std::function<void(json&)> change) {
    return [=](json& d) {
      d["endpoints"] = json::array({warp});
      change(d["endpoints"][0]);
    };
  };
  const auto decoded = [](const std::string& why) {
    return "FATAL decode config at @: " + why + "\n";
  };
  const std::string deprecated =
      "ERROR missing `route.default_domain_resolver` or `domain_resolver` in dial fields is deprecated in sing-box "
      "1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for migration: "
      "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver\n"
      "FATAL to continuing using this feature, set environment variable ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true\n";
  const std::string tun = R"({"type":"tun","tag":"tun-in","interface_name":"VESK","address":["172.19.0.1/30"],"mtu":1400})";
  const std::vector<Case> cases = {
      {"unknown member in an outbound", [](json& d) { d["outbounds"][1]["x"] = 1; },
       decoded(R"(outbounds[1].x: json: unknown field "x")"), decoded(R"(outbounds[1].x: json: unknown field "x")")},
      {"inbound member removed in 1.13", [](json& d) { d["inbounds"][0]["sniff"] = true; },
       decoded(R"(inbounds[0].sniff: json: unknown field "sniff")"),
       decoded(R"(inbounds[0].sniff: json: unknown field "sniff")")},
      {"WireGuard as an outbound, with its members",
       [](json& d) { d["outbounds"][1] = {{"type", "wireguard"}, {"tag", "proxy"}, {"private_key", "k"}}; },
       decoded(R"(outbounds[1].private_key: json: unknown field "private_key")"),
       decoded(R"(outbounds[1].private_key: json: unknown field "private_key")")},
      {"WireGuard as an outbound, bare", [](json& d) { d["outbounds"][1] = {{"type", "wireguard"}, {"tag", "proxy"}}; },
       "FATAL initialize outbound[1]: WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box "
       "1.13.0, use WireGuard endpoint instead\n",
       "FATAL create service: initialize outbound[1]: WireGuard outbound is deprecated in sing-box 1.11.0 and removed "
       "in sing-box 1.13.0, use WireGuard endpoint instead\n"},
      {"dns outbound", [](json& d) { d["outbounds"].push_back({{"type", "dns"}, {"tag", "dns-out"}}); },
       decoded("outbounds[2]: dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule "
               "actions instead"),
       decoded("outbounds[2]: dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule "
               "actions instead")},
      {"legacy DNS server", [](json& d) { d["dns"]["servers"].push_back({{"address", "tls://1.1.1.1"}, {"tag", "old"}}); },
       decoded(R"(dns.servers[3].address: json: unknown field "address")"),
       decoded(R"(dns.servers[3].address: json: unknown field "address")")},
      {"repeated route tag", [](json& d) { d["outbounds"][1]["tag"] = "direct"; },
       decoded("duplicate outbound/endpoint tag: direct"), decoded("duplicate outbound/endpoint tag: direct")},
      {"listen_port out of range", [](json& d) { d["inbounds"][0]["listen_port"] = 70000; },
       decoded("inbounds[0].listen_port: json: cannot unmarshal number 70000 into Go struct field "
               "HTTPMixedInboundOptions.ListenOptions.listen_port of type uint16"),
       decoded("inbounds[0].listen_port: json: cannot unmarshal number 70000 into Go struct field "
               "HTTPMixedInboundOptions.ListenOptions.listen_port of type uint16")},
      {"tun mtu as text",
       [&](json& d) {
         d["inbounds"].push_back(json::parse(tun));
         d["inbounds"][1]["mtu"] = "1400";
       },
       decoded("inbounds[1].mtu: json: cannot unmarshal string into Go struct field TunInboundOptions.mtu of type uint32"),
       decoded("inbounds[1].mtu: json: cannot unmarshal string into Go struct field TunInboundOptions.mtu of type uint32")},
      {"tun route address without /bits",
       [&](json& d) {
         d["inbounds"].push_back(json::parse(tun));
         d["inbounds"][1]["route_address"] = {"10.0.0.0/8", "1.2.3.4"};
       },
       decoded(R"(inbounds[1].route_address: (json: cannot unmarshal array into Go value of type **netip.Prefix | netip.ParsePrefix("1.2.3.4"): no '/'))"),
       decoded(R"(inbounds[1].route_address: (json: cannot unmarshal array into Go value of type **netip.Prefix | netip.ParsePrefix("1.2.3.4"): no '/'))")},
      {"no default domain resolver", [](json& d) { d["route"].erase("default_domain_resolver"); }, deprecated,
       deprecated},
      {"default domain resolver naming no server", [](json& d) { d["route"]["default_domain_resolver"] = "nowhere"; },
       "FATAL initialize outbound[0]: default domain resolver not found: nowhere\n",
       "FATAL create service: initialize outbound[0]: default domain resolver not found: nowhere\n"},
      {"domain resolver naming no server, for a host name",
       [](json& d) {
         d["outbounds"][1]["server"] = "localhost";
         d["outbounds"][1]["domain_resolver"] = "nowhere";
       },
       "FATAL initialize outbound[1]: domain resolver not found: nowhere\n",
       "FATAL create service: initialize outbound[1]: domain resolver not found: nowhere\n"},
      {"WireGuard reserved of two bytes", withWarp([](json& e) { e["peers"][0]["reserved"] = {1, 2}; }),
       "FATAL initialize endpoint[0]: invalid reserved value for peer 0, required 3 bytes, got 3\n",
       "FATAL create service: initialize endpoint[0]: invalid reserved value for peer 0, required 3 bytes, got 3\n"},
      {"WireGuard peer without allowed_ips", withWarp([](json& e) { e["peers"][0]["allowed_ips"] = json::array(); }),
       "FATAL initialize endpoint[0]: missing allowed ips for peer 0\n",
       "FATAL create service: initialize endpoint[0]: missing allowed ips for peer 0\n"},
      {"WireGuard key not base64", withWarp([](json& e) { e["private_key"] = "not base64!!"; }),
       "FATAL initialize endpoint[0]: decode private key: illegal base64 data at input byte 3\n",
       "FATAL create service: initialize endpoint[0]: decode private key: illegal base64 data at input byte 3\n"},
      {"WireGuard key of the wrong length", withWarp([](json& e) { e["peers"][0]["public_key"] = "AAAA"; }), "",
       "FATAL start service: start outbound/wireguard[warp]: setup wireguard: \n…: IPC error -22: failed to get peer by "
       "public key: hex string does not fit the slice\n"},
      {"route.final naming no route", [](json& d) { d["route"]["final"] = "nowhere"; }, "",
       "FATAL start service: default outbound not found: nowhere\n"},
      {"outbound detour naming no route", [](json& d) { d["outbounds"][1]["detour"] = "nowhere"; }, "",
       "FATAL start service: dependency[nowhere] not found for outbound[proxy]\n"},
      {"dns.final naming no server", [](json& d) { d["dns"]["final"] = "nowhere"; }, "",
       "FATAL start service: default DNS server not found: nowhere\n"},
      {"DNS server detour naming no route", [](json& d) { d["dns"]["servers"][0]["detour"] = "nowhere"; }, "",
       "FATAL start service: start dns/udp[dns-proxy]: outbound detour not found: nowhere\n"},
      {"DNS server detour to an empty direct outbound", [](json& d) { d["dns"]["servers"][2]["detour"] = "direct"; }, "",
       "FATAL start service: start dns/udp[dns-direct]: detour to an empty direct outbound makes no sense\n"},
      {"DNS server resolver naming no server", [](json& d) { d["dns"]["servers"][2]["domain_resolver"] = "nowhere"; },
       "", "FATAL start service: dependency[nowhere] not found for server[dns-direct]\n"},
      {"the stand-in's own member is taken out first", [](json& d) { d["outbounds"][1]["fakecore"] = {{"exit", "bye"}}; },
       "", "bye\n"},
  };
  const int port = freePorts(1)->ports().front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    json doc = json::parse(*buildProbeConfig(route(R"({"type":"socks","server":"127.0.0.1","server_port":1})"), port, *cfg()));
    c.change(doc);
    const fs::path path = write(doc.dump(2));
    const auto withPath = [&](std::string text) {
      if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, path.string());
      return text;
    };
    const auto check = runStandIn({"check", "-c", path.string()});
    EXPECT_EQ(check.code, c.checkOutput.empty() ? 0 : 1);
    EXPECT_EQ(check.output, withPath(c.checkOutput));
    const auto run = runStandIn({"run", "-c", path.string(), "-D", dataDir().string(), "--disable-color"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, withPath(c.runOutput));
  }
}

// What the real core starts with all the same: a name that leads nowhere fails each connection
// through it, with an error in the log, or is never looked at.
TEST_F(StrictCore, StartsWithWhatOnlyAConnectionShows) {
  struct Case {
    const char* why;
    std::function<void(json&)> change;
    std::string error;  // the error logged for each connection; empty: it carries
  };
  const std::vector<Case> cases = {
      {"route rule naming no route", [](json& d) { d["route"]["rules"][0]["outbound"] = "nowhere"; },
       "ERROR router: outbound not found: nowhere\n"},
      {"block outbound",
       [](json& d) {
         d["outbounds"].push_back({{"type", "block"}, {"tag", "blk"}});
         d["route"]["rules"][0]["outbound"] = "blk";
       },
       "using outbound/block[blk]: operation not permitted\n"},
      {"node's detour to an empty direct outbound", [](json& d) { d["outbounds"][1]["detour"] = "direct"; },
       "using outbound/socks[proxy]: detour to an empty direct outbound makes no sense\n"},
      {"WARP endpoint's detour to an empty direct outbound",
       [](json& d) {
         d["endpoints"] = json::array({json::parse(warpRoute().Outbound)});
         d["endpoints"][0]["detour"] = "direct";
         d["route"]["rules"][0]["outbound"] = "warp";
       },
       "ERROR endpoint/wireguard[warp]: connect to server: detour to an empty direct outbound makes no sense\n"},
      {"DNS rule naming no server",
       [](json& d) { d["dns"]["rules"] = json::array({{{"inbound", json::array({"in"})}, {"server", "nowhere"}}}); },
       ""},
      {"domain resolver naming no server, for an address", [](json& d) { d["outbounds"][1]["domain_resolver"] = "nowhere"; },
       ""},
      {"WireGuard endpoint whose peer has no address, as a listening one's",
       [](json& d) {
         json warp = json::parse(warpRoute().Outbound);
         warp["peers"][0].erase("address");
         warp["peers"][0].erase("port");
         d["endpoints"] = json::array({warp});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int port = freePorts(1)->ports().front();
    json doc = json::parse(*buildProbeConfig(route(R"({"type":"socks","server":"127.0.0.1","server_port":1})"), port, *cfg()));
    c.change(doc);
    EXPECT_TRUE(checkCoreConfig(VESK_FAKECORE, doc.dump(2)));
    auto probe = startProbe(VESK_FAKECORE, doc.dump(2), {port});
    ASSERT_TRUE(probe) << probe.error().text;
    EXPECT_EQ(fetchThrough(port).has_value(), c.error.empty());
    stopProbe(*probe);
    const std::string output = (*probe)->output();
    if (c.error.empty())
      EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("ERROR"))) << output;
    else
      EXPECT_THAT(output, ::testing::HasSubstr(c.error));
  }
}

TEST_F(StrictCore, LaunchersOwnConfigurationsCheckAndRun) {
  const std::pair<const char*, Candidate> routes[] = {
      {"node by address", route(R"({"type":"socks","server":"127.0.0.1","server_port":1080})")},
      {"node by host name", route(R"({"type":"socks","server":"localhost","server_port":1080})")},
      {"WARP endpoint", warpRoute()},
  };
  // The real form of a started core's lines, written to log.output.
  const std::regex startLines(R"re([+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO sing-box pre-started \(\d+\.\d{3}s\)
[+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO sing-box started \(\d+\.\d{3}s\)
)re");
  for (const auto& [why, cand] : routes) {
    SCOPED_TRACE(why);
    const int port = freePorts(1)->ports().front();
    const auto probeConfig = buildProbeConfig(cand, port, *cfg());
    ASSERT_TRUE(probeConfig) << probeConfig.error().text;
    const auto checked = checkCoreConfig(VESK_FAKECORE, *probeConfig);
    EXPECT_TRUE(checked) << checked.error().text;
    auto probe = startProbe(VESK_FAKECORE, *probeConfig, {port});
    ASSERT_TRUE(probe) << probe.error().text;
    const auto body = fetchThrough(port);
    stopProbe(*probe);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "hi");

    TempDir ctl;
    const auto tun = buildTunConfig(cand, *cfg(), ctl.path() / "sing-box.log", buildRouteAddress(*cfg(), {}));
    ASSERT_TRUE(tun) << tun.error().text;
    const auto tunChecked = checkCoreConfig(VESK_FAKECORE, *tun);
    EXPECT_TRUE(tunChecked) << tunChecked.error().text;
    spit(ctl.path() / "tun.json", *tun);
    auto core = startProcess(VESK_FAKECORE, {"run", "-c", (ctl.path() / "tun.json").string(), "-D",
                                             ctl.path().string(), "--disable-color"});
    ASSERT_TRUE(core);
    std::string log;
    for (int i = 0; i < 100 && log.find("sing-box started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      log = slurp(ctl.path() / "sing-box.log");
    }
    EXPECT_TRUE(std::regex_match(log, startLines)) << log;
    core->kill();
    (void)core->wait();
  }
}

// The zone offset that begins each time-stamped line, east and west of UTC and with minutes.
TEST_F(StrictCore, TimeStampsBeginWithTheZoneOffset) {
  // POSIX zone strings count hours west of UTC as positive, the opposite of the printed offset:
  // "IST-5:30" lies east and gives +0530, "NST+3:30" lies west and gives -0330.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "+0000"}, {"IST-5:30", "+0530"}, {"NST+3:30", "-0330"}};
  for (const auto& [tz, offset] : zones) {
    SCOPED_TRACE(tz);
    TempDir ctl;
    const fs::path log = ctl.path() / "sing-box.log";
    // A bare document with a tun inbound and a direct outbound, enough for a start; time stamps
    // are switched on and the log goes to the file read below.
    const json config = {{"log", {{"output", log.string()}, {"timestamp", true}}},
                         {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "VESK"}}})},
                         {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    const fs::path path = write(config.dump());
    // The variable is set only while the child is being started. The child inherits it, and the
    // test process has its own zone back when the lambda returns.
    auto core = [&] {
      ScopedEnv zone("TZ", std::string(tz));
      return startProcess(VESK_FAKECORE, {"run", "-c", path.string(), "-D", ctl.path().string(), "--disable-color"});
    }();
    ASSERT_TRUE(core) << core.error().text;
    std::string text;
    for (int i = 0; i < 100 && text.find("sing-box started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      text = slurp(log);
    }
    core->kill();
    (void)core->wait();
    // The space after the offset is part of the comparison, so a longer offset that merely begins
    // with the same digits does not pass.
    EXPECT_TRUE(text.starts_with(std::string(offset) + " ")) << text;
  }
}

// A route's own server name is looked up through the route's resolver; when that resolver
// dials through the route itself, the route never connects.
TEST_F(StrictCore, RouteResolvedThroughItselfCarriesNothing) {
  struct Case {
    const char* why;
    std::string outbound;
    std::string defaultResolver;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"host name, resolved through the route", R"({"type":"socks","server":"localhost","server_port":1})",
       "dns-proxy", false},
      {"host name, resolved outside the route", R"({"type":"socks","server":"localhost","server_port":1})",
       "dns-direct", true},
      {"host name, its own resolver through the route",
       R"({"type":"socks","server":"localhost","server_port":1,"domain_resolver":"dns-proxy2"})", "dns-direct", false},
      {"address: nothing to resolve", R"({"type":"socks","server":"127.0.0.1","server_port":1})", "dns-proxy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int port = freePorts(1)->ports().front();
    json doc = json::parse(*buildProbeConfig(route(c.outbound), port, *cfg()));
    doc["route"]["default_domain_resolver"] = c.defaultResolver;
    auto probe = startProbe(VESK_FAKECORE, doc.dump(2), {port});
    ASSERT_TRUE(probe) << probe.error().text;
    EXPECT_EQ(fetchThrough(port).has_value(), c.carries);
    stopProbe(*probe);
  }
}

}  // namespace
}  // namespace vesk
