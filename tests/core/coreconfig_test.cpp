/*
 * Checks the gate that a tunnel configuration and a resolver file pass before core mode uses them.
 * Each test takes text that the launcher's own builders produce, feeds it to the accept functions,
 * and expects either an accepted result or an error naming the exact place at fault. The refusals
 * come from changing one parsed copy of the launcher's document, or from short hand-written texts.
 * The builders read the published process-wide configuration, so the helper publishes the built-in
 * one before it builds anything.
 */
#include "core/coreconfig.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "singbox/tunconfig.h"
#include "util/json.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;

// The first folder is where the launcher points its log and cache paths, the second is where
// acceptance must move them.
const fs::path kCtl = "/home/player/.cache/VESK Launcher/run/core";
const fs::path kHome = "/var/lib/vesk-launcher/core/1000";

std::string launchersTun(const std::string& outbound) {
  auto c = parseConfig(nullptr);
  publishConfig(*c, "встроенный");
  Candidate node;
  node.Outbound = outbound;
  return buildTunConfig(node, kCtl / "sing-box.log", buildRouteAddress(*cfg(), {"203.0.113.0/24"})).value();
}

const std::string kSocks = R"({"type":"socks","server":"203.0.113.5","server_port":1080,"version":"5"})";
// "k" and "p" are not real WireGuard keys, yet this node is accepted: the form of keys is not
// judged at this stage.
const std::string kWireGuard =
    R"({"type":"wireguard","address":["172.16.0.2/32"],"private_key":"k","peers":[{"address":"203.0.113.6",)"
    R"("port":2408,"public_key":"p","allowed_ips":["0.0.0.0/0"]}]})";

TEST(TunConfigAcceptance, TheLaunchersOwnIsAcceptedWithItsPathsMoved) {
  for (const auto& outbound : {kSocks, kWireGuard}) {
    // The empty last argument trusts no wide network, so the launcher's default list must pass
    // without any help.
    const auto accepted = acceptTunConfig(launchersTun(outbound), kCtl, kHome, {});
    ASSERT_TRUE(accepted) << accepted.error().text;
    const Json j = Json::parse(*accepted);
    EXPECT_EQ(j["log"]["output"], (kHome / "sing-box.log").string());
    EXPECT_EQ(j["experimental"]["cache_file"]["path"], (kHome / "cache.db").string());
    // The two moved paths are copied into a fresh build, so the comparison below covers every
    // other member and fails on any further rewrite.
    Json original = Json::parse(launchersTun(outbound));
    original["log"]["output"] = j["log"]["output"];
    original["experimental"]["cache_file"]["path"] = j["experimental"]["cache_file"]["path"];
    EXPECT_EQ(j, original) << "nothing else changes";
  }
}

// Networks wider than /24 are the fake range, or those a trusted configuration lists.
TEST(TunConfigAcceptance, WideNetworksOnlyFromTheTrustedConfiguration) {
  Json j = Json::parse(launchersTun(kSocks));
  j["inbounds"][0]["route_address"].push_back("10.0.0.0/8");
  EXPECT_FALSE(acceptTunConfig(j.dump(), kCtl, kHome, {}));
  EXPECT_TRUE(acceptTunConfig(j.dump(), kCtl, kHome, {"10.0.0.0/8"}));
  // A prefix of 24 is the limit itself and 32 is narrower, so neither needs listing. The /8 added
  // earlier is still in the document, which is why the trusted list is passed again.
  j["inbounds"][0]["route_address"].push_back("192.0.2.0/24");
  j["inbounds"][0]["route_address"].push_back("192.0.2.7/32");
  EXPECT_TRUE(acceptTunConfig(j.dump(), kCtl, kHome, {"10.0.0.0/8"})) << "a /24 network and an address";
}

// Each case makes one kind of change and gives the error text expected after the "tun.json: "
// prefix. Indexes such as route_address[10] and domain_suffix[5] are those of an appended element,
// so they rest on the launcher's lists holding ten and five entries; a change to the built-in
// configuration can shift them.
TEST(TunConfigAcceptance, AnythingElseIsRefusedNamingThePlace) {
  const struct {
    std::function<void(Json&)> change;
    const char* error;
  } cases[] = {
      {[](Json& j) { j["experimental"]["v2ray_api"] = Json::object(); }, "лишний член «experimental.v2ray_api»"},
      {[](Json& j) { j["certificate"] = Json::object(); }, "лишний член «certificate»"},
      {[](Json& j) { j.erase("route"); }, "нет члена «route»"},
      {[](Json& j) { j["log"]["output"] = "/etc/cron.d/x"; }, "«log.output» — журнал ядра не на своём месте"},
      {[](Json& j) { j["experimental"]["cache_file"]["path"] = "/root/cache.db"; },
       "«experimental.cache_file.path» — файл кэша не на своём месте"},
      {[](Json& j) { j["inbounds"][0]["interface_name"] = "eth0"; }, "«inbounds[0].interface_name» — нужно \"VESK\""},
      {[](Json& j) { j["inbounds"][0]["mtu"] = "1400"; }, "«inbounds[0].mtu» — нужно целое число"},
      {[](Json& j) { j["inbounds"].push_back(j["inbounds"][0]); }, "«inbounds» — слишком много элементов"},
      {[](Json& j) { j["inbounds"][0]["route_address"].push_back("10.0.0.1"); },
       "«inbounds[0].route_address[10]» — нужна сеть с длиной префикса"},
      {[](Json& j) { j["dns"]["servers"][1]["server"] = "dns.example"; }, "«dns.servers[1].server» — нужен IPv4-адрес"},
      {[](Json& j) { j["dns"]["servers"][1]["detour"] = "direct"; }, "лишний член «dns.servers[1].detour»"},
      {[](Json& j) { j["dns"]["rules"][0]["domain_suffix"].push_back("a b"); },
       "«dns.rules[0].domain_suffix[5]» — нужно имя узла"},
      {[](Json& j) { j["route"]["rules"][0]["action"] = "route-options"; },
       "«route.rules[0].action» — недопустимое значение"},
      {[](Json& j) { j["outbounds"][0]["bind_interface"] = "eth0"; }, "«outbounds[0]» — нужно {\"tag\":\"direct\",\"type\":\"direct\"}"},
      {[](Json& j) { j["outbounds"][1]["tag"] = "other"; }, "«outbounds[1].tag» — нужно \"proxy\""},
      {[](Json& j) { j["outbounds"][1]["tls"] = Json{{"key_path", "/etc/ssl/private/k"}}; },
       "«outbounds[1].tls.key_path» — путь к файлу в объекте узла не допускается"},
      {[](Json& j) { j["outbounds"].push_back(j["outbounds"][1]); }, "«outbounds» — нужен список из direct и маршрута"},
      // A program of the player's in place of the node: root would start tor with its arguments,
      // a folder of its choosing and a SOCKS port open to all.
      {[](Json& j) {
         // The tag stays "proxy", so the type is what gets refused.
         j["outbounds"][1] = {{"type", "tor"}, {"tag", "proxy"}, {"data_directory", "/root/tor"},
                              {"extra_args", {"-f", "/tmp/torrc"}}, {"torrc", {{"SocksPort", "0.0.0.0:9050"}}}};
       },
       "«outbounds[1].type» — такой вид узла не допускается"},
      {[](Json& j) {
         // The node moves from "outbounds" to "endpoints", leaving only direct behind, which shows
         // that the type is checked in that list too.
         j.erase("outbounds");
         j["outbounds"] = Json::array({{{"type", "direct"}, {"tag", "direct"}}});
         j["endpoints"] = Json::array({{{"type", "tailscale"}, {"tag", "proxy"}, {"ssh_server", true}}});
       },
       "«endpoints[0].type» — такой вид узла не допускается"},
      {[](Json& j) { j["outbounds"][1]["type"] = "selector"; }, "«outbounds[1].type» — такой вид узла не допускается"},
      // Every account's traffic into the tunnel.
      {[](Json& j) {
         j["inbounds"][0]["route_address"].push_back("0.0.0.0/1");
         j["inbounds"][0]["route_address"].push_back("128.0.0.0/1");
       },
       "«inbounds[0].route_address[10]» — сеть шире /24, которой нет в конфигурации сообщества"},
  };
  const Json launchers = Json::parse(launchersTun(kSocks));
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from hiding the error of the next.
    Json changed = launchers;
    c.change(changed);
    const auto accepted = acceptTunConfig(changed.dump(), kCtl, kHome, {});
    ASSERT_FALSE(accepted) << c.error;
    EXPECT_EQ(accepted.error().text, std::string("tun.json: ") + c.error);
  }
  // Text that does not parse yields an error with no member path.
  EXPECT_EQ(acceptTunConfig("[", kCtl, kHome, {}).error().text, "tun.json: не JSON");
}

// The launcher's own file must come back with its values intact. The refused texts then cover an
// extra member, a missing one, a wrong adapter and one bad entry for each list.
TEST(ResolveFileAcceptance, OnlyItsFourMembersOfTheirKinds) {
  auto c = parseConfig(nullptr);
  const auto own = acceptResolveFile(resolveFileJSON(*c, {"203.0.113.0/24"}));
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->adapter, "VESK");
  EXPECT_EQ(own->knownNets, std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(own->servers, c->Routing.ResolveDNS);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"adapter":"VESK","hosts":[],"knownNets":[],"servers":[],"extra":1})", "лишний член «extra»"},
      {R"({"adapter":"Ethernet","hosts":[],"knownNets":[],"servers":[]})", "«adapter» — нужно \"VESK\""},
      {R"({"adapter":"VESK","hosts":["a;b"],"knownNets":[],"servers":[]})", "«hosts[0]» — нужно имя узла"},
      {R"({"adapter":"VESK","hosts":[],"knownNets":["0.0.0.0"],"servers":[]})",
       "«knownNets[0]» — нужна сеть с длиной префикса"},
      {R"({"adapter":"VESK","hosts":[],"knownNets":[],"servers":["::1"]})", "«servers[0]» — нужен IPv4-адрес"},
      {R"({"adapter":"VESK","hosts":[],"knownNets":[]})", "нет члена «servers»"},
      {R"({broken)", "не JSON"},
  };
  for (const auto& [text, error] : refused) {
    const auto r = acceptResolveFile(text);
    // Stops the test here if a text is accepted, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, std::string("resolve.json: ") + error);
  }
}

}  // namespace
}  // namespace vesk
