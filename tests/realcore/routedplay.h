#pragma once
// A routed play on the real core in TUN mode: the player's namespace runs core mode, "net" holds
// the game server, the platform's hosts, DNS, a node and (for WARP) a WireGuard peer. Shared by
// the routed-play tests and their benchmark.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "check/gamequery.h"
#include "check/probe.h"
#include "check/routes.h"
#include "config/settings.h"
#include "core/session.h"
#include "core/tunnel.h"
#include "net/dns.h"
#include "platform/process.h"
#include "realcore/realcore.h"
#include "server/api.h"
#include "server/api_play.h"
#include "warp/warp.h"

namespace vesk::test {

using namespace std::chrono_literals;

inline constexpr const char* kNode = "203.0.113.21";
inline constexpr const char* kNodeEgress = "203.0.113.121";
inline constexpr const char* kWarpPeer = "203.0.113.162";
inline constexpr const char* kWarpEgress = "203.0.113.163";
inline constexpr const char* kOther = "203.0.113.99";
inline constexpr const char* kResolveDns = "203.0.113.54";  // asked by the route refresh, never tunnelled
inline constexpr const char* kAuth = "192.0.2.21";          // auth.platform.test
inline constexpr const char* kCdn = "192.0.2.22";           // cdn.platform.test, at first
inline constexpr const char* kCdnLater = "198.51.100.22";   // cdn.platform.test once it has moved

// Core mode's own log: in its protected folder when it runs elevated.
inline std::filesystem::path coreModeLog() {
  return coreModeElevated() ? coreHome(controlDir()) / "core.log" : dataDir() / "logs" / "core.log";
}

// An HTTP server on one address in "net" that notes where each request came from.
class Host {
 public:
  Host(TestNetwork& net, const std::string& address, int port = 80, bool newAddress = true) {
    if (newAddress) net.addNetAddress(address);
    net.inNet([&] {
      if (!http_.bind_to_port(address, port)) throw std::runtime_error("cannot listen on " + address);
    });
    http_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      sources_.push_back(req.remote_addr);
      res.set_content("ok", "text/plain");
    });
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Host() {
    http_.stop();
    thread_.join();
  }
  std::string lastSource() {
    std::lock_guard lock(mu_);
    return sources_.empty() ? "" : sources_.back();
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> sources_;
};

// What an address, as text, says about where the HTTP request to it came from.
inline std::string fetchFrom(Host& host, const std::string& address) {
  (void)httpPing(std::nullopt, "http://" + address + "/", 5s);
  return host.lastSource();
}

// What the player's namespace holds of the route: its interface, routes and rules.
struct RouteTraces {
  bool link = false;
  std::string routes, rules;
};

class RoutedPlay : public RealCoreTest {
 protected:
  void SetUp() override {
    RealCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    startGame();
    startDns({{"auth.platform.test", kAuth}, {"cdn.platform.test", kCdn}, {"other.test", kOther}});
    startResolveDns(kCdn);
    auth = std::make_unique<Host>(*net, kAuth);
    other = std::make_unique<Host>(*net, kOther);
    cdnLater = std::make_unique<Host>(*net, kCdnLater);
    setControlDir();
    std::filesystem::create_directories(controlDir());
    // The stand-in game: a process named like RedM, running until the test ends it.
    gameDir = base() / "Games" / "RedM";
    std::filesystem::create_directories(gameDir);
    std::filesystem::copy_file("/bin/sleep", gameDir / "redm-game");
    spit(gameDir / "RedM.exe", "#!/bin/sh\necho $$ > pid.txt\nexec ./redm-game 600\n");
    std::filesystem::permissions(gameDir / "RedM.exe", std::filesystem::perms::owner_all);
    updateSettings([&](Settings& s) { s.RedMPath = (gameDir / "RedM.exe").string(); });
    setTunnelForTests([](TunnelStatus& t) { t = TunnelStatus{}; });
  }
  void TearDown() override {
    fireSessionSignal();
    if (const auto pid = slurp(gameDir / "pid.txt"); !pid.empty()) killProcess(std::stoll(pid));
    (void)stopTunnel();
    setTunnelForTests([](TunnelStatus& t) { t = TunnelStatus{}; });
    auth.reset();
    other.reset();
    cdnLater.reset();
    RealCoreTest::TearDown();
  }

  // The resolver the route refresh asks, answering cdn.platform.test with cdn.
  void startResolveDns(const std::string& cdn) {
    if (resolveDns) net->stop(resolveDns);
    else net->addNetAddress(kResolveDns);
    std::vector<std::string> args{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                  "--bind-interfaces", std::string("--listen-address=") + kResolveDns,
                                  "--pid-file=", "--user=root", "--group=root", "--log-facility=-",
                                  std::string("--address=/auth.platform.test/") + kAuth,
                                  "--address=/cdn.platform.test/" + cdn};
    const std::filesystem::path log = base() / ("resolve-dns-" + cdn + ".log");
    resolveDns = net->startInNet(args, log);
    ASSERT_TRUE(waitUntil([&] { return slurp(log).find("started") != std::string::npos; }, 10s)) << slurp(log);
  }

  // The routing of the platform's names, and the route's core as a player gets it (the release
  // archive named in a signed configuration); the real release archive unless another is given.
  void publishRouting(const std::string& coreArchive = "") {
    publishWith([](RemoteConfig& c) {
      c.Routing.ProxyDomains = {"platform.test"};
      c.Routing.ResolveHosts = {"auth.platform.test", "cdn.platform.test"};
      c.Routing.ResolveDNS = {kResolveDns};
      c.Routing.PublicDNS = {kDnsAddress};
      c.Routing.StaticNets.clear();
      c.Routing.ProxyCIDRs.clear();
    });
    ::unsetenv("VESK_SINGBOX");
    const auto core = installSignedCoreArchive(
        coreArchive.empty() ? slurp(realCoreArchive()) : coreArchive, *cfg());
    ASSERT_TRUE(core) << core.error().text;
  }

  // A finished check that chose the candidate.
  static void choose(const Candidate& cand) {
    putCand(cand);
    auto result = std::make_shared<CheckResult>();
    result->Cand = cand;
    result->OK = true;
    result->PingMs = 20;
    withCheckState([&](CheckState& s) {
      s = CheckState{};
      s.Results = std::vector<ResultPtr>{result};
      s.Selected = cand.ID;
      s.Done = true;
    });
  }

  void play() {
    httplib::Request req;
    httplib::Response res;
    handlePlay(req, res);
    ASSERT_EQ(res.body, "\"ok\"\n");
    ASSERT_TRUE(waitUntil([] { return getTunnel().State == TunnelState::Running; }, 40s))
        << getTunnel().Error << "\n" << slurp(coreModeLog()) << slurp(coreHome(controlDir()) / "sing-box.log");
    ASSERT_TRUE(waitUntil([] { return getTunnel().Game; }, 10s));
  }

  // The game's own traffic during the session, and where it arrives.
  void expectTheGameTakesTheRoute(const std::string& egress) {
    const size_t before = game->udpSources().size();
    EXPECT_TRUE(udpGetinfoSamples("direct", std::nullopt, game->endpoint(), 1, 10s).ok);
    ASSERT_GT(game->udpSources().size(), before);
    EXPECT_EQ(game->udpSources().back(), egress) << "the game's UDP query";
    EXPECT_TRUE(httpPing(std::nullopt, "http://" + game->endpoint() + "/info.json", 5s).first);
    EXPECT_EQ(game->httpSources().back(), egress) << "the game's HTTP request";
    // The live pings of the session go the same way.
    ASSERT_TRUE(waitUntil([] { return !getTunnel().Pings.empty(); }, 15s));
    for (size_t i = before; i < game->udpSources().size(); ++i) EXPECT_EQ(game->udpSources()[i], egress);
  }

  // The platform's names resolve to fake addresses through a hijacked public resolver, and to
  // real ones (inside the resolved networks) through another; both reach the host through the
  // route. Other names go their own way.
  void expectThePlatformTakesTheRoute(const std::string& egress) {
    const auto fake = resolveViaServer("auth.platform.test", kDnsAddress, 10s);
    ASSERT_EQ(fake.size(), 1u);
    EXPECT_TRUE(fake[0].starts_with("198.18.") || fake[0].starts_with("198.19.")) << fake[0];
    EXPECT_EQ(fetchFrom(*auth, fake[0]), egress);
    const auto real = resolveViaServer("auth.platform.test", kResolveDns, 10s);
    ASSERT_EQ(real, std::vector<std::string>{kAuth});
    EXPECT_EQ(fetchFrom(*auth, kAuth), egress);

    EXPECT_EQ(resolveViaServer("other.test", kDnsAddress, 10s), std::vector<std::string>{kOther});
    EXPECT_EQ(fetchFrom(*other, kOther), TestNetwork::kPlayerAddress) << "not routed";
    // DNS over TLS or HTTPS to a public resolver would bypass the route's own DNS: the core
    // ends such a connection itself, and the resolver never sees it.
    Host encryptedDns(*net, kDnsAddress, 443, false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(httpPing(std::nullopt, std::string("http://") + kDnsAddress + ":443/", 10s).first);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "ended by the core, not timed out";
    EXPECT_EQ(encryptedDns.lastSource(), "");
  }

  RouteTraces traces() {
    RouteTraces t;
    t.link = std::filesystem::exists("/sys/class/net/VESK");
    t.routes = runProgram("/usr/sbin/ip", {"route", "show", "table", "all"}).out;
    t.rules = runProgram("/usr/sbin/ip", {"rule", "show"}).out;
    return t;
  }
  // Nothing of the route in the player's namespace, no core left, and the game server reached
  // directly again. The core takes its interface and rules down as it exits, which may come after
  // the launcher has reported the session over.
  void expectNothingLeft() {
    EXPECT_TRUE(waitUntil([this] { return coreProcesses() == 0; }, 10s)) << "a routing core is left";
    const RouteTraces t = traces();
    EXPECT_FALSE(t.link) << "the tun interface";
    EXPECT_THAT(t.routes, ::testing::Not(::testing::HasSubstr("VESK"))) << t.routes;
    EXPECT_EQ(t.rules,
              "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n32767:\tfrom all lookup default\n");
    EXPECT_TRUE(udpGetinfoSamples("direct", std::nullopt, game->endpoint(), 1, 3s).ok);
    EXPECT_EQ(game->udpSources().back(), TestNetwork::kPlayerAddress);
  }

  // Routing cores of this test's data directory that still run.
  int coreProcesses() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string cmdline = slurp(e.path() / "cmdline");
      n += cmdline.starts_with(realCoreDir().string()) && cmdline.find(controlDir().string()) != std::string::npos;
    }
    return n;
  }
  int64_t coreModePid() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string cmdline = slurp(e.path() / "cmdline");
      if (cmdline.find("--core") != std::string::npos && cmdline.find(controlDir().string()) != std::string::npos)
        return std::stoll(e.path().filename().string());
    }
    return 0;
  }

  Candidate nodeRoute() {
    keys = NodeKeys::make(base());
    const NodeKind ss = keys.kinds(kNode)[1];
    startNode("shadowsocks", kNode, 8388, kNodeEgress, ss.inbound);
    json outbound = ss.outbound;
    outbound["server"] = kNode;
    outbound["server_port"] = 8388;
    // Core mode builds the route from the signed configuration only, so the node goes there.
    RemoteConfig c = *cfg();
    c.Nodes = {Node{.ID = "ss", .Name = "Узел SS", .Region = "EU", .Kind = "", .Disabled = false,
                    .Outbound = outbound.dump()}};
    publishSigned(c);
    return vesk::nodeRoute(c.Nodes[0], 0);
  }

  // The WARP entry point of the test network, listed in the signed configuration.
  Candidate warpRouteTo(const WarpAccount& account, const std::string& ip, int64_t port) {
    RemoteConfig c = *cfg();
    c.Warp.Endpoints = {ip};
    c.Warp.Ports = {port};
    publishSigned(c);
    return warpRoute(c, account, ip, port);
  }

  // Core mode started as a plain child: elevated exactly when the tests run as root.
  ScopedEnv noElevate_{"VESK_NOELEVATE", "1"};
  NodeKeys keys;
  std::filesystem::path gameDir;
  pid_t resolveDns = 0;
  std::unique_ptr<Host> auth, other, cdnLater;
};

}  // namespace vesk::test
