#pragma once
// The real routing core in the tests: the sing-box that scripts/core built, its key generator,
// and real servers of it (proxy nodes, a WireGuard peer) in the namespace "net" of a test
// network, with the launcher's data directory and configuration beside them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check/run.h"
#include "check/state.h"
#include "support/corefixture.h"
#include "support/fixtures.h"
#include "support/fakes/game_server.h"
#include "support/launcher/launcher_process.h"
#include "support/netns/netns.h"
#include "util/strings.h"

namespace vesk::test {

using json = nlohmann::json;

// The folder scripts/core built ("" when this build was configured without it).
inline std::filesystem::path realCoreDir() { return VESK_REAL_CORE_DIR; }
inline std::filesystem::path realCore() { return realCoreDir() / "sing-box"; }
// Its release archive, as the community serves it.
inline std::filesystem::path realCoreArchive() { return realCoreDir() / "sing-box-1.14.1-linux-amd64.tar.gz"; }
// The core with WireGuard, for WARP: the previous minor line, since the module proxy does not
// serve the WireGuard library of this one (scripts/core).
inline std::filesystem::path wireGuardCore() { return realCoreDir() / "wireguard" / "sing-box"; }

// What `sing-box generate ARGS` printed on standard output.
inline std::string generate(const std::vector<std::string>& args) {
  std::vector<std::string> all{"generate"};
  all.insert(all.end(), args.begin(), args.end());
  const ProgramRun run = runProgram(realCore().string(), all);
  if (run.status != 0) throw std::runtime_error("sing-box generate failed: " + run.err);
  return run.out;
}

// A value after "Name: " in the generator's output.
inline std::string field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + ": ");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in: " + text);
  const size_t start = at + name.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// A self-signed certificate for "node.test", as node servers present it.
struct TlsPair {
  std::string key, cert;
  static TlsPair make() {
    const std::string both = generate({"tls-keypair", "node.test", "-m", "1"});
    const size_t split = both.find("-----BEGIN CERTIFICATE-----");
    return {both.substr(0, split), both.substr(split)};
  }
};

struct WgKeys {
  std::string privateKey, publicKey;
  static WgKeys make() {
    const std::string out = generate({"wg-keypair"});
    return {field(out, "PrivateKey"), field(out, "PublicKey")};
  }
};

// One node kind: its server's inbound and the outbound object a community publishes for it
// (without "server" and "server_port").
struct NodeKind {
  std::string id;
  json inbound;
  json outbound;
};

// The keys of one set of node servers, with the certificate and key files in dir.
struct NodeKeys {
  std::filesystem::path dir;
  std::string uuid, ssKey, password, realityPrivate, realityPublic, shortId;
  TlsPair tls;

  static NodeKeys make(const std::filesystem::path& dir) {
    NodeKeys k;
    k.dir = dir;
    k.uuid = trimSpace(generate({"uuid"}));
    k.ssKey = trimSpace(generate({"rand", "16", "--base64"}));
    k.password = trimSpace(generate({"rand", "12", "--hex"}));
    k.tls = TlsPair::make();
    const std::string reality = generate({"reality-keypair"});
    k.realityPrivate = field(reality, "PrivateKey");
    k.realityPublic = field(reality, "PublicKey");
    k.shortId = trimSpace(generate({"rand", "8", "--hex"}));
    spit(dir / "node.crt", k.tls.cert);
    spit(dir / "node.key", k.tls.key);
    return k;
  }

  json tlsIn(bool quic = false) const {
    json t = {{"enabled", true}, {"server_name", "node.test"}, {"certificate_path", (dir / "node.crt").string()},
              {"key_path", (dir / "node.key").string()}};
    if (quic) t["alpn"] = json::array({"h3"});
    return t;
  }
  // The client pins the node's certificate, so verification really runs.
  json tlsOut(bool quic = false) const {
    json t = {{"enabled", true}, {"server_name", "node.test"}, {"certificate", json::array({tls.cert})}};
    if (quic) t["alpn"] = json::array({"h3"});
    return t;
  }

  // Every kind; the vless node's REALITY handshake borrows the TLS server at handshake:443.
  std::vector<NodeKind> kinds(const std::string& handshake) const {
    return {
        {"socks", {{"type", "socks"}}, {{"type", "socks"}}},
        {"shadowsocks",
         {{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"}, {"password", ssKey}},
         {{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"}, {"password", ssKey}}},
        {"vmess",
         {{"type", "vmess"}, {"users", json::array({{{"uuid", uuid}, {"alterId", 0}}})}, {"tls", tlsIn()}},
         {{"type", "vmess"}, {"uuid", uuid}, {"security", "auto"}, {"alter_id", 0}, {"tls", tlsOut()}}},
        // Communities often publish TLS nodes unpinned and unverified.
        {"trojan",
         {{"type", "trojan"}, {"users", json::array({{{"password", password}}})}, {"tls", tlsIn()}},
         {{"type", "trojan"},
          {"password", password},
          {"tls", {{"enabled", true}, {"server_name", "node.test"}, {"insecure", true}}}}},
        {"vless",
         {{"type", "vless"},
          {"users", json::array({{{"uuid", uuid}, {"flow", "xtls-rprx-vision"}}})},
          {"tls",
           {{"enabled", true},
            {"server_name", "node.test"},
            {"reality",
             {{"enabled", true},
              {"handshake", {{"server", handshake}, {"server_port", 443}}},
              {"private_key", realityPrivate},
              {"short_id", json::array({shortId})}}}}}},
         {{"type", "vless"},
          {"uuid", uuid},
          {"flow", "xtls-rprx-vision"},
          {"tls",
           {{"enabled", true},
            {"server_name", "node.test"},
            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
            {"reality", {{"enabled", true}, {"public_key", realityPublic}, {"short_id", shortId}}}}}}},
        {"hysteria2",
         {{"type", "hysteria2"}, {"users", json::array({{{"password", password}}})}, {"tls", tlsIn(true)}},
         {{"type", "hysteria2"}, {"password", password}, {"tls", tlsOut(true)}}},
        {"tuic",
         {{"type", "tuic"},
          {"users", json::array({{{"uuid", uuid}, {"password", password}}})},
          {"congestion_control", "bbr"},
          {"tls", tlsIn(true)}},
         {{"type", "tuic"},
          {"uuid", uuid},
          {"password", password},
          {"congestion_control", "bbr"},
          {"udp_relay_mode", "native"},
          {"tls", tlsOut(true)}}},
    };
  }

};

// The launcher's data directory and configuration, a test network, and the servers of the real
// core started in it. Fails when the real core was not built; skips, saying why, where
// namespaces cannot be made.
class RealCoreTest : public ConfiguredTest {
 protected:
  static constexpr const char* kGameAddress = "203.0.113.10";
  static constexpr const char* kDnsAddress = "203.0.113.53";

  void SetUp() override {
    ConfiguredTest::SetUp();
    ASSERT_FALSE(realCoreDir().empty()) << "the real routing core is not built: scripts/core, then configure the "
                                           "build with -DVESK_REAL_CORE=<the folder it printed>";
    ASSERT_TRUE(std::filesystem::exists(realCore())) << realCore();
    if (const std::string why = TestNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
    net = std::make_unique<TestNetwork>();
  }
  void TearDown() override {
    game.reset();
    net.reset();
    ConfiguredTest::TearDown();
  }

  // The game server stand-in at kGameAddress in "net".
  void startGame() {
    net->addNetAddress(kGameAddress);
    net->inNet([&] { game = std::make_unique<fakes::FakeGameServer>(fakes::FakeGameServer::Options{.address = kGameAddress}); });
  }

  // A DNS server in "net" at kDnsAddress that answers each name with its address.
  void startDns(const std::vector<std::pair<std::string, std::string>>& names) {
    net->addNetAddress(kDnsAddress);
    // Root's own user and group: a change of either would clear the parent-death signal that
    // ends the server with a test that crashed.
    std::vector<std::string> args{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                  "--bind-interfaces", std::string("--listen-address=") + kDnsAddress,
                                  "--pid-file=", "--user=root", "--group=root", "--log-queries",
                                  "--log-facility=-"};
    for (const auto& [name, address] : names) args.push_back("--address=/" + name + "/" + address);
    const pid_t pid = net->startInNet(args, base() / "dnsmasq.log");
    waitFor([&] { return slurp(base() / "dnsmasq.log").find("started") != std::string::npos; }, "dnsmasq", pid,
            base() / "dnsmasq.log");
  }

  // Starts `sing-box run` (core) in "net" on the configuration and waits for its start line.
  pid_t startServer(const std::string& name, json config, const std::filesystem::path& core = realCore()) {
    const std::filesystem::path dir = base() / ("server-" + name);
    std::filesystem::create_directories(dir);
    config["log"] = {{"level", "debug"}, {"output", (dir / "core.log").string()}};
    spit(dir / "config.json", config.dump(2));
    const pid_t pid = net->startInNet(
        {core.string(), "run", "-c", (dir / "config.json").string(), "-D", dir.string(), "--disable-color"},
        dir / "stderr.log");
    waitFor([&] { return slurp(dir / "core.log").find("sing-box started") != std::string::npos; }, name, pid,
            dir / "stderr.log");
    return pid;
  }

  // A node server: the inbound at listen:port in "net", everything it carries sent on from egress.
  pid_t startNode(const std::string& name, const std::string& listen, int port, const std::string& egress,
                  json inbound) {
    net->addNetAddress(listen);
    if (egress != listen) net->addNetAddress(egress);
    inbound["tag"] = "in";
    inbound["listen"] = listen;
    inbound["listen_port"] = port;
    return startServer(name, {{"dns", {{"servers", json::array({{{"type", "udp"}, {"tag", "ns"}, {"server", kDnsAddress}}})}}},
                              {"inbounds", json::array({inbound})},
                              {"outbounds", json::array({{{"type", "direct"}, {"tag", "egress"},
                                                          {"inet4_bind_address", egress}}})},
                              {"route", {{"final", "egress"}}}});
  }

  // A WireGuard peer (the core with WireGuard) listening on every address of "net" at each of the
  // ports for the launcher's public key, sending what it carries on from egress.
  pid_t startWarpPeer(const std::string& privateKey, const std::string& launcherKey, const std::vector<int>& ports,
                      const std::string& egress) {
    net->addNetAddress(egress);
    json endpoints = json::array();
    for (const int port : ports)
      endpoints.push_back({{"type", "wireguard"},
                           {"tag", "wg-" + std::to_string(port)},
                           {"system", false},
                           {"mtu", 1280},
                           {"address", json::array({"172.16.0.1/32"})},
                           {"private_key", privateKey},
                           {"listen_port", port},
                           {"peers", json::array({{{"public_key", launcherKey},
                                                   {"allowed_ips", json::array({"172.16.0.2/32"})}}})}});
    return startServer(
        "warp-peer",
        {{"endpoints", endpoints},
         {"outbounds", json::array({{{"type", "direct"}, {"tag", "egress"}, {"inet4_bind_address", egress}}})},
         {"route", {{"final", "egress"}}}},
        wireGuardCore());
  }
  pid_t startWarpPeer(const std::string& privateKey, const std::string& launcherKey, int port,
                      const std::string& egress) {
    return startWarpPeer(privateKey, launcherKey, std::vector<int>{port}, egress);
  }

  // Runs a check to its end (at most two minutes).
  CheckState runCheckToTheEnd() {
    EXPECT_TRUE(startCheck());
    for (int i = 0; i < 2400 && !snapshotCheck().Done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return snapshotCheck();
  }
  static const CheckResult* find(const CheckState& s, const std::string& id) {
    for (const auto& r : s.Results.value_or(std::vector<ResultPtr>{}))
      if (r->Cand.ID == id) return r.get();
    return nullptr;
  }

  // The configuration: the game server in "net", its info page the only target, names resolved
  // by the DNS server in "net".
  template <typename Change>
  void publishWith(Change change) {
    publish([&](RemoteConfig& c) {
      c.Server.Address = kGameAddress;
      c.Server.Port = game->port();
      c.Check.Targets = {CheckTarget{.Name = "Игровой сервер", .Group = "Vesk",
                                     .URL = "http://{address}:{port}/info.json", .Required = true}};
      c.Check.PingSamples = 3;
      c.Routing.DNSDirect = kDnsAddress;
      c.Routing.DNSProxy = kDnsAddress;
      c.Warp.Enabled = false;
      c.Nodes.clear();
      change(c);
    });
  }

  ScopedEnv core_{"VESK_SINGBOX", realCore().string()};
  std::unique_ptr<TestNetwork> net;
  std::unique_ptr<fakes::FakeGameServer> game;

 private:
  // Polls ready(); throws with the program's own words when it ends first or never gets ready.
  template <typename Ready>
  void waitFor(Ready ready, const std::string& what, pid_t pid, const std::filesystem::path& output) {
    for (int i = 0; i < 300; ++i) {
      if (ready()) return;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(what + " did not start: " + slurp(output));
  }
};

}  // namespace vesk::test
