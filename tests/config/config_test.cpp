/*
 * Checks how the configuration is put together and brought into use. parseConfig lays JSON over
 * the built-in values, replaces unusable numbers with defaults, and takes out list entries the
 * routing core would refuse. publishConfig puts the result into force, and loadConfig begins with
 * the cached copy while a fetch looks for a newer one. The fetch tests run a loopback update
 * server and follow the log, where the fetch writes its last line after publishing. Log and cache
 * live in the data directory, so tests that use them need that directory set up first.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"

namespace vesk {
namespace {

// A parse error is reported as a test failure with its text, and an empty configuration is
// returned, so the caller never reads a value that is not there.
RemoteConfig parsed(const std::string& json) {
  auto c = parseConfig(&json);
  EXPECT_TRUE(c) << json << ": " << (c ? "" : c.error().text);
  return c ? *c : RemoteConfig{};
}

TEST(Config, BuiltInHoldsTheDocumentedValues) {
  // A null pointer asks for the built-in configuration. That is not the same as an empty string,
  // which is rejected as malformed.
  auto c = parseConfig(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ConfigVersion, 5);
  EXPECT_EQ(c->Server.Name, "Vesk");
  EXPECT_EQ(c->Server.Port, 30120);
  EXPECT_TRUE(c->Marker.Enabled);
  EXPECT_EQ(c->Marker.Token.size(), 16u);
  EXPECT_EQ(c->RedM.Args.size(), 11u);
  EXPECT_EQ(c->RedM.Args.back(), "{address}:{port}");
  EXPECT_EQ(c->Links.size(), 4u);
  // Version, addresses and hash describe one archive: a new version needs a new hash, or the
  // downloaded file will not match it.
  EXPECT_EQ(c->Core.Version, "1.14.3");
  ASSERT_EQ(c->Core.URLs.size(), 2u);
  // The stored address still holds its placeholder; parsing does not expand it.
  EXPECT_NE(c->Core.URLs[0].find("sing-box-{ver}-linux-amd64.tar.gz"), std::string::npos);
  EXPECT_EQ(c->Core.SHA256, "e2bdf179c15a3652955dc44867e33ca0965c9c9b91b34267dcc5a5d639a5feee");
  ASSERT_EQ(c->Check.Targets.size(), 4u);
  EXPECT_EQ(c->Check.Targets[0].URL, "http://{address}:{port}/info.json");
  EXPECT_TRUE(c->Check.Targets[0].Required);
  EXPECT_EQ(c->Check.TimeoutMs, 7000);
  EXPECT_EQ(c->Check.PreferDirectMarginMs, 12);
  EXPECT_EQ(c->Routing.ResolveHosts.size(), 7u);
  EXPECT_EQ(c->Routing.ProxyDomains.size(), 5u);
  EXPECT_EQ(c->Routing.PublicDNS.size(), 7u);
  EXPECT_EQ(c->Warp.Ports, (std::vector<int64_t>{2408, 500, 1701, 4500, 908, 2371}));
  EXPECT_EQ(c->Warp.Endpoints.size(), 7u);
  EXPECT_TRUE(c->Nodes.empty());
}

// The Linux build cannot run the Windows core that the community publishes.
TEST(Config, LinuxBuildReplacesAWindowsCoreSection) {
  const RemoteConfig builtin = *parseConfig(nullptr);
  struct Case {
    const char* why;
    std::string core;
    bool replaced;
  };
  // What decides is "windows" in the archive's file name, in either case and even with a query
  // after it. One such address among several is enough, while a folder of that name is not.
  const Case cases[] = {
      {"the community's Windows archives",
       R"({"version": "1.14.4", "urls": ["http://vesk.example.org/core/sing-box-{ver}-windows-amd64.zip",
           "https://github.com/SagerNet/sing-box/releases/download/v{ver}/sing-box-{ver}-windows-amd64.zip"],
           "sha256": "00aa"})",
       true},
      {"one Windows archive among others", R"({"urls": ["http://m.example/sb.tar.gz", "http://m.example/SB-Windows.zip?x=1"]})",
       true},
      {"a test's loopback server", R"({"version": "9.9.9", "urls": ["http://127.0.0.1:4000/core"], "sha256": "00bb"})",
       false},
      {"a Linux mirror in a folder named windows",
       R"({"version": "1.14.4", "urls": ["http://m.example/windows/sing-box-{ver}-linux-amd64.tar.gz"], "sha256": "00cc"})",
       false},
  };
  for (const auto& c : cases) {
    const RemoteConfig got = parsed(R"({"core": )" + c.core + "}");
    if (c.replaced) {
      // All three values are replaced together, including those the section did not give, because
      // the old hash could not match another archive.
      EXPECT_EQ(got.Core.Version, builtin.Core.Version) << c.why;
      EXPECT_EQ(got.Core.URLs, builtin.Core.URLs) << c.why;
      EXPECT_EQ(got.Core.SHA256, builtin.Core.SHA256) << c.why;
    } else {
      // The expected values are read from the case's own JSON, so a case that is not replaced has
      // to give all three keys.
      const auto doc = nlohmann::json::parse(c.core);
      EXPECT_EQ(got.Core.URLs, doc["urls"].get<std::vector<std::string>>()) << c.why;
      EXPECT_EQ(got.Core.SHA256, doc["sha256"].get<std::string>()) << c.why;
      EXPECT_EQ(got.Core.Version, doc["version"].get<std::string>()) << c.why;
    }
  }
}

TEST(Config, MergesOverTheBuiltIn) {
  auto nodes = parsed(R"({"nodes": [{"id": "a", "outbound": {"type": "socks", "server": "x"}}, {"outbound": null}]})");
  ASSERT_EQ(nodes.Nodes.size(), 2u);
  EXPECT_EQ(nodes.Nodes[0].ID, "a");
  // The outbound is kept as compact JSON text with its keys in their original order. An explicit
  // null becomes the text "null", not an empty string.
  EXPECT_EQ(nodes.Nodes[0].Outbound, R"({"type":"socks","server":"x"})");
  EXPECT_EQ(nodes.Nodes[1].Outbound, "null");
  EXPECT_EQ(nodes.Server.Name, "Vesk") << "everything else stays built in";

  // A target that omits keys inherits them from the built-in target at the same index.
  auto targets = parsed(R"({"check": {"targets": [{"name": "Only", "url": "http://x/"}]}})");
  ASSERT_EQ(targets.Check.Targets.size(), 1u);
  EXPECT_EQ(targets.Check.Targets[0].Name, "Only");
  EXPECT_EQ(targets.Check.Targets[0].Group, "Vesk");
  EXPECT_TRUE(targets.Check.Targets[0].Required);
  EXPECT_EQ(targets.Check.TimeoutMs, 7000);

  // Maps merge key by key: "site" is overwritten, "extra" is added and the other built-in links
  // stay.
  auto links = parsed(R"({"links": {"site": "x", "extra": "y"}})");
  EXPECT_EQ(links.Links.at("site"), "x");
  EXPECT_EQ(links.Links.at("extra"), "y");
  EXPECT_TRUE(links.Links.contains("discord") && links.Links.contains("support") && links.Links.contains("faq"));

  // A null empties a list or a map, but leaves an object or a plain number at its built-in value.
  auto nulls = parsed(R"({"links": null, "redm": {"args": null}, "server": null, "configVersion": null})");
  EXPECT_TRUE(nulls.Links.empty());
  EXPECT_TRUE(nulls.RedM.Args.empty());
  EXPECT_EQ(nulls.Server.Name, "Vesk");
  EXPECT_EQ(nulls.ConfigVersion, 5);

  // Keys match regardless of case, and unknown ones are ignored instead of failing the parse.
  auto cased = parsed(R"({"SERVER": {"Address": "203.0.113.5"}, "Warp": {"ENABLED": false}, "unknown": 1})");
  EXPECT_EQ(cased.Server.Address, "203.0.113.5");
  EXPECT_FALSE(cased.Warp.Enabled);

  // An empty array is a real value: it clears the built-in list and is not taken for an omitted
  // key.
  auto emptied = parsed(R"({"warp": {"endpoints": []}})");
  EXPECT_TRUE(emptied.Warp.Endpoints.empty());
}

TEST(Config, FillsGapsAfterMerging) {
  // Zero and negative numbers stand for "not given" in these fields and get the default after the
  // merge: a timeout of -5 becomes 7000 and an MTU of 0 becomes 1400.
  auto c = parsed(R"({"server": {"port": 0}, "check": {"timeoutMs": -5, "pingSamples": 0, "preferDirectMarginMs": -3},
                      "routing": {"tunMtu": 0}, "warp": {"maxProbes": 0}})");
  EXPECT_EQ(c.Server.Port, 30120);
  EXPECT_EQ(c.Check.TimeoutMs, 7000);
  EXPECT_EQ(c.Check.PingSamples, 5);
  EXPECT_EQ(c.Check.PreferDirectMarginMs, -3) << "no default for the margin";
  EXPECT_EQ(c.Routing.TunMTU, 1400);
  EXPECT_EQ(c.Warp.MaxProbes, 8);
}

TEST(Config, RejectsWrongKindsAndMalformedJson) {
  // Covers text where a number belongs, a fraction where an integer belongs, wrong containers,
  // broken or empty text and a root that is not an object. One wrong value rejects the whole
  // document.
  for (const char* bad : {R"({"check": {"timeoutMs": "7000"}})", R"({"check": {"timeoutMs": 7000.5}})",
                          R"({"nodes": {}})", R"({"server": []})", R"({"links": {"site": 1}})",
                          R"({"warp": {"ports": ["1"]}})", R"({"marker": {"enabled": "yes"}})", "{", "", "[1]"}) {
    std::string text = bad;
    EXPECT_FALSE(parseConfig(&text)) << bad;
  }
}

// Entries the routing core would refuse go, each with a log line; the rest of the list stays.
TEST(Config, LeavesOutValuesTheRoutingCoreRefuses) {
  // The log file is created inside this directory, so the directory has to be in place before
  // openLog.
  test::DataDir data;
  openLog("launcher.log");
  RemoteConfig c = parsed(R"({"routing": {"staticNets": ["10.0.0.0/8", "10.1.2.3", "10.0.0.0/33"],
                                          "proxyCidrs": ["2001:db8::/32", "1.2.3.4/x"],
                                          "publicDns": ["8.8.8.8", "2001:db8::1", "dns.example", "1.1.1.1/32"]},
                              "warp": {"ports": [2408, 0, 65535, 65536]}})");
  EXPECT_EQ(c.Routing.StaticNets, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(c.Routing.ProxyCIDRs, (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_EQ(c.Routing.PublicDNS, (std::vector<std::string>{"8.8.8.8"}));
  // The limits are inclusive: 65535 stays, while 0 and 65536 are taken out.
  EXPECT_EQ(c.Warp.Ports, (std::vector<int64_t>{2408, 65535}));
  EXPECT_TRUE(parsed("{}").Refused.empty()) << "the built-in configuration is whole";

  // The log is read only after publishing. The configuration is moved away here, so checks on its
  // lists have to come before this line.
  publishConfig(std::move(c), "тест");
  const std::string log = test::slurp(dataDir() / "logs" / "launcher.log");
  for (const std::string line : {
           "config: routing.staticNets «10.1.2.3» пропущено: нужна сеть с длиной префикса (a.b.c.d/n)\n",
           "config: routing.staticNets «10.0.0.0/33» пропущено: нужна сеть с длиной префикса (a.b.c.d/n)\n",
           "config: routing.proxyCidrs «1.2.3.4/x» пропущено: нужна сеть с длиной префикса (a.b.c.d/n)\n",
           "config: routing.publicDns «2001:db8::1» пропущено: нужен IPv4-адрес\n",
           "config: routing.publicDns «dns.example» пропущено: нужен IPv4-адрес\n",
           "config: routing.publicDns «1.1.1.1/32» пропущено: нужен IPv4-адрес\n",
           "config: warp.ports «0» пропущено: порт вне 1–65535\n",
           "config: warp.ports «65536» пропущено: порт вне 1–65535\n",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(Config, ExpandsPlaceholdersInOnePass) {
  // The token is itself a placeholder, to catch an expansion that scans its own output.
  auto c = parsed(R"({"server": {"address": "198.51.100.7", "port": 30121}, "marker": {"token": "{port}"}})");
  EXPECT_EQ(c.expand("{address}:{port}"), "198.51.100.7:30121");
  // The name has to match up to the closing brace, so a longer name that begins with a known one
  // is left as it is.
  EXPECT_EQ(c.expand("{versionx}"), "{versionx}");
  EXPECT_EQ(c.expand("{ver}/{ver}"), "1.14.3/1.14.3");
  // This is a different value from {ver}, which gives the core's version, 1.14.3.
  EXPECT_EQ(c.expand("v{version}"), "v1.5.1");
  EXPECT_EQ(c.expand("{token}"), "{port}") << "replacement text is not scanned again";
  // Only the inner pair forms a placeholder; the outer braces are ordinary text and stay.
  EXPECT_EQ(c.expand("{{address}}"), "{198.51.100.7}");
}

// The background fetch against a loopback update server.
class ConfigFetch : public test::DataDirTest {
 protected:
  void SetUp() override {
    // The handler reads body_ when a request arrives, so the reply can be chosen after the server
    // has started.
    server_.http.Get("/cfg/config.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/json");
    });
    server_.start();
  }
  // Writes a cache that points the fetch at this server, loads, and waits for the fetch's last
  // line in the log, which it writes after publishing what it took.
  void loadWith(const std::string& remote) {
    // Has to be set before loadConfig starts the fetch, since the handler may read it from then
    // on.
    body_ = remote;
    // The base ends in two slashes on purpose. The server only knows /cfg/config.json, so the
    // fetch must trim them before adding the file name.
    cacheText_ = R"({"update": {"base": ")" + server_.url("/cfg//") + R"("}})";
    test::spit(dataDir() / "config.cache.json", cacheText_);
    loadConfig();
    EXPECT_EQ(configSource(), "кэш");
    // Either a successful load or a parse error ends the fetch, so the same wait serves both
    // tests.
    const auto fetchEnded = [this] { return logHas("config: загружен с сайта") || logHas("config: ошибка разбора"); };
    EXPECT_TRUE(test::waitUntil(fetchEnded, std::chrono::seconds(10)));
  }
  // Reads the file afresh on each call, which lets the wait above notice lines written in the
  // meantime.
  bool logHas(const std::string& s) {
    return test::slurp(dataDir() / "logs" / "launcher.log").find(s) != std::string::npos;
  }

  std::string body_;
  std::string cacheText_;
  fakes::LoopbackHttp server_;  // last: it stops before the state its handler reads goes
};

TEST_F(ConfigFetch, PublishesAndCachesTheFetchedCopy) {
  openLog("launcher.log");
  std::string remote = R"({"configVersion": 9, "nodes": [{"id": "n1", "outbound": {"type": "direct"}}]})";
  loadWith(remote);
  EXPECT_EQ(configSource(), "сайт");
  EXPECT_EQ(cfg()->Nodes.size(), 1u);
  EXPECT_EQ(cfg()->Update.Base, "http://vesk.example.org/launcher") << "parsed over the built-in, not the cache";
  // The cache holds the fetched text byte for byte, not a rewritten form of the merged
  // configuration.
  EXPECT_EQ(test::slurp(dataDir() / "config.cache.json"), remote);
  EXPECT_EQ(std::filesystem::status(dataDir() / "config.cache.json").permissions(), std::filesystem::perms(0600))
      << "it holds the nodes' credentials";
  EXPECT_TRUE(logHas("config: загружен с сайта (v9, узлов: 1)"));
}

TEST_F(ConfigFetch, KeepsTheCachedCopyWhenTheRemoteIsInvalid) {
  openLog("launcher.log");
  // A timeout given as text has the wrong kind, so the whole fetched copy is refused.
  loadWith(R"({"check": {"timeoutMs": "7000"}})");
  EXPECT_TRUE(logHas("config: ошибка разбора: "));
  EXPECT_EQ(configSource(), "кэш");
  // The cache file is unchanged as well, so the next start still finds a copy that parses.
  EXPECT_EQ(test::slurp(dataDir() / "config.cache.json"), cacheText_);
}

}  // namespace
}  // namespace vesk
