#include "core/coreconfig.h"

#include <gtest/gtest.h>

#include "check/routes.h"
#include "config/config.h"
#include "util/json.h"

namespace vesk {
namespace {

const std::string kSocks = R"({"type":"socks","server":"203.0.113.5","server_port":1080,"version":"5"})";

// What a route object may be: a kind that only carries traffic, with that kind's own members, and
// nothing that names a file, a program, a folder or another route.
TEST(NodeObject, OnlyProxyKindsWithTheirOwnMembers) {
  const char* accepted[] = {
      R"({"type":"socks","tag":"n1","server":"203.0.113.5","server_port":1080,"version":"5"})",
      R"({"type":"vless","server":"node.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
          "tls":{"enabled":true,"server_name":"a.example","utls":{"enabled":true,"fingerprint":"chrome"},
                 "reality":{"enabled":true,"public_key":"k","short_id":"01"}},
          "transport":{"type":"ws","path":"/ws","headers":{"Host":"a.example"}}})",
      R"({"type":"hysteria2","server":"203.0.113.5","server_port":443,"password":"p",
          "obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,"alpn":["h3"]}})",
      R"({"type":"shadowsocks","server":"203.0.113.5","server_port":8388,"method":"aes-128-gcm","password":"p",
          "multiplex":{"enabled":true,"brutal":{"enabled":false}},"inet4_bind_address":"127.0.1.1"})",
      R"({"type":"wireguard","address":["172.16.0.2/32"],"private_key":"k","mtu":1280,
          "peers":[{"address":"203.0.113.6","port":2408,"public_key":"p","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]}]})",
  };
  for (const char* text : accepted) {
    const auto ok = acceptNodeObject(text);
    EXPECT_TRUE(ok) << text << ": " << ok.error().text;
  }

  const std::pair<const char*, const char*> refused[] = {
      // A program of the player's in place of the node: root would start tor with its arguments,
      // a folder of its choosing and a SOCKS port open to all.
      {R"({"type":"tor","data_directory":"/root/tor","extra_args":["-f","/tmp/torrc"],"torrc":{"SocksPort":"0.0.0.0:9050"}})",
       "«type» — такой вид узла не допускается"},
      {R"({"type":"tailscale","ssh_server":true,"state_directory":"/root"})", "«type» — такой вид узла не допускается"},
      {R"({"type":"selector","outbounds":["direct"]})", "«type» — такой вид узла не допускается"},
      {R"({"type":"direct"})", "«type» — такой вид узла не допускается"},
      {R"({"server":"203.0.113.5"})", "«type» — такой вид узла не допускается"},
      {R"([1])", "объект узла — не объект JSON"},
      {R"({"type":"trojan","password":"p","tls":{"certificate_path":"/etc/shadow"}})",
       "лишний член «tls.certificate_path»"},
      {R"({"type":"vless","uuid":"u","tls":{"ech":{"enabled":true,"config_path":"/root/ech"}}})",
       "лишний член «tls.ech.config_path»"},
      {R"({"type":"ssh","user":"u","private_key_path":"/root/.ssh/id_ed25519"})", "лишний член «private_key_path»"},
      {R"({"type":"socks","detour":"direct"})", "лишний член «detour»"},
      {R"({"type":"socks","netns":"/proc/1/ns/net"})", "лишний член «netns»"},
      {R"({"type":"wireguard","system":true,"name":"wg0"})", "лишний член «system»"},
      {R"({"type":"socks","password":{"file":"/etc/shadow"}})", "«password» — вложенный объект здесь не допускается"},
      {R"({"type":"vmess","transport":{"headers":{"Host":{"x":1}}}})",
       "«transport.headers.Host» — вложенный объект здесь не допускается"},
      {R"({"type":"wireguard","peers":[{"address":"203.0.113.6","endpoint_file":"/x"}]})",
       "лишний член «peers[0].endpoint_file»"},
      // The stand-in core's knobs count only in the tests' own core mode.
      {R"({"type":"socks","fakecore":{"exit":"x"}})", "лишний член «fakecore»"},
  };
  for (const auto& [text, error] : refused) {
    const auto ok = acceptNodeObject(text);
    ASSERT_FALSE(ok) << text;
    EXPECT_EQ(ok.error().text, error) << text;
  }
}

constexpr const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

std::string warpText(const std::string& privateKey = kKey,
                     const std::string& v6 = "2606:4700:110:8a36::1") {
  return Json{{"private_key", privateKey},
              {"peer_public_key", "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo="},
              {"address_v4", "172.16.0.2"},
              {"address_v6", v6},
              {"reserved", {1, 2, 3}},
              {"id", "dev"},
              {"token", "t"},
              // Members the registration does not have are no way into the endpoint.
              {"system", true},
              {"listen_port", 53}}
      .dump();
}

RemoteConfig routesConfig() {
  RemoteConfig c = parseConfig(nullptr).value();
  c.Nodes = {
      Node{.ID = "n1", .Name = "Узел", .Region = "EU", .Kind = "", .Disabled = false, .Outbound = kSocks},
      Node{.ID = "off", .Name = "", .Region = "", .Kind = "", .Disabled = true, .Outbound = kSocks},
      Node{.ID = "tor", .Name = "", .Region = "", .Kind = "", .Disabled = false, .Outbound = R"({"type":"tor"})"},
      Node{.ID = "", .Name = "Без id", .Region = "", .Kind = "", .Disabled = false, .Outbound = kSocks},
  };
  c.Warp.Endpoints = {"162.159.192.1"};
  c.Warp.Ports = {2408, 500};
  return c;
}

// The route core mode runs is the configuration's, found by the name the launcher passes.
TEST(TrustedRoute, NodesOnlyAsTheConfigurationListsThem) {
  const RemoteConfig c = routesConfig();
  bool warpRead = false;
  const auto warp = [&]() -> Result<std::string> {
    warpRead = true;
    return warpText();
  };
  for (const auto& [index, id] : {std::pair<size_t, const char*>{0, "n1"}, {3, "node-3"}}) {
    const auto route = trustedRoute(routeArgument(nodeRoute(c.Nodes[index], index)).value(), c, warp);
    ASSERT_TRUE(route) << id << ": " << route.error().text;
    EXPECT_EQ(route->ID, id);
    EXPECT_EQ(route->Outbound, kSocks);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"node:off", "узел «off» отключён в конфигурации сообщества"},
      {"node:tor", "узел «tor»: «type» — такой вид узла не допускается"},
      {"node:n9", "узла «n9» нет в конфигурации сообщества"},
      {"node:", "маршрут «node:» не распознан"},
      {"direct", "маршрут «direct» не распознан"},
      {"socks:n1", "маршрут «socks:n1» не распознан"},
  };
  for (const auto& [name, error] : refused) {
    const auto route = trustedRoute(name, c, warp);
    ASSERT_FALSE(route) << name;
    EXPECT_EQ(route.error().text, error);
  }
  EXPECT_FALSE(warpRead);
  EXPECT_FALSE(routeArgument(directRoute()));
}

// WARP goes only to an entry point and port the configuration lists, with an endpoint of fixed
// members made from the registration's checked values.
TEST(TrustedRoute, WarpOnlyToListedEntryPointsWithACheckedRegistration) {
  const RemoteConfig c = routesConfig();
  const auto route = trustedRoute("warp:warp-162.159.192.1-500", c, [] { return Result<std::string>(warpText()); });
  ASSERT_TRUE(route) << route.error().text;
  const WarpAccount account = readWarpAccount(warpText()).value();
  const Candidate expected = warpRoute(c, account, "162.159.192.1", 500);
  EXPECT_EQ(route->ID, expected.ID);
  EXPECT_TRUE(route->Endpoint);
  EXPECT_EQ(Json::parse(route->Outbound), Json::parse(expected.Outbound));
  EXPECT_EQ(Json::parse(route->Outbound).value("system", true), false);
  EXPECT_EQ(routeArgument(expected).value(), "warp:warp-162.159.192.1-500");

  const struct {
    const char* route;
    std::string warp;
    const char* error;
  } refused[] = {
      {"warp:warp-162.159.192.1-4500", warpText(), "точки входа WARP 162.159.192.1:4500 нет в конфигурации сообщества"},
      {"warp:warp-203.0.113.9-2408", warpText(), "точки входа WARP 203.0.113.9:2408 нет в конфигурации сообщества"},
      {"warp:warp-162.159.192.1", warpText(), "маршрут WARP «warp-162.159.192.1» не распознан"},
      {"warp:n1", warpText(), "маршрут WARP «n1» не распознан"},
      {"warp:warp-162.159.192.1-2408", warpText("k"), "warp.json: закрытый ключ повреждён"},
      {"warp:warp-162.159.192.1-2408", warpText(kKey, "::1/128\"],\"x\":[\""), "warp.json: адрес IPv6 повреждён"},
  };
  for (const auto& r : refused) {
    const auto built = trustedRoute(r.route, c, [&] { return Result<std::string>(r.warp); });
    ASSERT_FALSE(built) << r.route;
    EXPECT_EQ(built.error().text, r.error) << r.route;
  }
  // A registration that cannot be read is the route's failure, said as it was.
  EXPECT_EQ(trustedRoute("warp:warp-162.159.192.1-2408", c, [] { return Result<std::string>(fail("нет файла")); })
                .error()
                .text,
            "нет файла");
}

}  // namespace
}  // namespace vesk
