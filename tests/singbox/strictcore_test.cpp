// The launcher's routing-core configurations against the stand-in core, which is as strict as
// the real one: what it refuses, what only a start shows, and that our own documents pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "net/http.h"
#include "singbox/corefixture.h"
#include "singbox/probe.h"
#include "singbox/tunconfig.h"
#include "warp/warp.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace vesk::testing;

// How the stand-in core ended and what it printed; no code when it still ran after 10 s.
struct CoreAnswer {
  std::optional<int> code;
  std::string output;
};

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
                   .Kind = "node",
                   .Region = "",
                   .Detail = "",
                   .Outbound = std::move(outbound),
                   .Endpoint = endpoint};
}

// A WARP entry point on loopback, with keys of the right length.
Candidate warpRoute() {
  WarpAccount account;
  account.PrivateKey = std::string(43, 'A') + "=";
  account.PeerPublic = std::string(43, 'B') + "=";
  account.AddressV4 = "172.16.0.2";
  account.Reserved = {1, 2, 3};
  return route(warpEndpointJSON(account, "warp", "127.0.0.1", 2408), true);
}

class StrictCore : public ::testing::Test, public CoreFixture {
 protected:
  StrictCore() {
    target.http.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    target.start();
  }
  fs::path write(const std::string& text) {
    const fs::path path = dataDir() / "case.json";
    spit(path, text);
    return path;
  }
  // The body of /hello fetched through the probe core's port, or the failure.
  Result<std::string> fetchThrough(int port) {
    HttpClient client({.timeout = 5s, .proxyPort = static_cast<uint16_t>(port)});
    auto r = client.get(target.url("/hello"));
    if (!r) return std::unexpected(r.error());
    return r->body;
  }

  LocalServer target;
};

TEST_F(StrictCore, RefusesWhatTheRealCoreRefusesWithItsWords) {
  struct Case {
    const char* why;
    std::function<void(json&)> change;
    std::string checkOutput;  // "@" stands for the configuration's path; empty: check passes
    std::string runOutput;
  };
  const std::string wireguard = R"({"type":"wireguard","tag":"proxy","private_key":")" + std::string(43, 'A') +
                                R"(=","peers":[{"address":"127.0.0.1","port":2408,"public_key":"k"}]})";
  const std::vector<Case> cases = {
      {"unknown member in an outbound", [](json& d) { d["outbounds"][1]["x"] = 1; },
       "FATAL decode config at @: outbounds[1].x: json: unknown field \"x\"\n",
       "FATAL decode config at @: outbounds[1].x: json: unknown field \"x\"\n"},
      {"inbound member removed in 1.13", [](json& d) { d["inbounds"][0]["sniff"] = true; },
       "FATAL decode config at @: inbounds[0].sniff: json: unknown field \"sniff\"\n",
       "FATAL decode config at @: inbounds[0].sniff: json: unknown field \"sniff\"\n"},
      {"WireGuard as an outbound", [&](json& d) { d["outbounds"][1] = json::parse(wireguard); },
       "FATAL decode config at @: outbounds[1]: unknown outbound type: wireguard\n",
       "FATAL decode config at @: outbounds[1]: unknown outbound type: wireguard\n"},
      {"legacy DNS server", [](json& d) { d["dns"]["servers"].push_back({{"address", "tls://1.1.1.1"}, {"tag", "old"}}); },
       "FATAL decode config at @: dns.servers[3].address: json: unknown field \"address\"\n",
       "FATAL decode config at @: dns.servers[3].address: json: unknown field \"address\"\n"},
      {"detour to an empty direct outbound", [](json& d) { d["dns"]["servers"][2]["detour"] = "direct"; }, "",
       "FATAL start service: start dns/udp[dns-direct]: detour to an empty direct outbound makes no sense\n"},
      {"detour to a missing tag", [](json& d) { d["dns"]["servers"][0]["detour"] = "nowhere"; },
       "FATAL create service: dns/udp[dns-proxy]: outbound detour not found: nowhere\n",
       "FATAL create service: dns/udp[dns-proxy]: outbound detour not found: nowhere\n"},
      {"the stand-in's own member is taken out first", [](json& d) { d["outbounds"][1]["fakecore"] = {{"exit", "bye"}}; },
       "", "bye\n"},
  };
  const int port = freePorts(1)->ports().front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    json doc = json::parse(*buildProbeConfig(route(R"({"type":"socks","server":"127.0.0.1","server_port":1})"), port));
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
    const auto probeConfig = buildProbeConfig(cand, port);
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
    const auto tun = buildTunConfig(cand, ctl.path() / "sing-box.log", buildRouteAddress(*cfg(), {}));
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
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "+0000"}, {"IST-5:30", "+0530"}, {"NST+3:30", "-0330"}};
  const std::string savedTZ = std::getenv("TZ") ? std::getenv("TZ") : "";
  for (const auto& [tz, offset] : zones) {
    SCOPED_TRACE(tz);
    TempDir ctl;
    const fs::path log = ctl.path() / "sing-box.log";
    const json config = {{"log", {{"output", log.string()}, {"timestamp", true}}},
                         {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "VESK"}}})},
                         {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    const fs::path path = write(config.dump());
    setenv("TZ", tz, 1);
    auto core = startProcess(VESK_FAKECORE, {"run", "-c", path.string(), "-D", ctl.path().string(), "--disable-color"});
    if (savedTZ.empty())
      unsetenv("TZ");
    else
      setenv("TZ", savedTZ.c_str(), 1);
    ASSERT_TRUE(core) << core.error().text;
    std::string text;
    for (int i = 0; i < 100 && text.find("sing-box started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      text = slurp(log);
    }
    core->kill();
    (void)core->wait();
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
    json doc = json::parse(*buildProbeConfig(route(c.outbound), port));
    doc["route"]["default_domain_resolver"] = c.defaultResolver;
    auto probe = startProbe(VESK_FAKECORE, doc.dump(2), {port});
    ASSERT_TRUE(probe) << probe.error().text;
    EXPECT_EQ(fetchThrough(port).has_value(), c.carries);
    stopProbe(*probe);
  }
}

}  // namespace
}  // namespace vesk
