// The WARP stage against a real WireGuard peer (a second sing-box) in "net", registered through a
// stand-in of the registration API that hands the launcher's key to the peer.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "realcore/realcore.h"
#include "support/fakes/sockets.h"
#include "check/warp_stage.h"
#include "warp/warp.h"

namespace vesk {
namespace {

using namespace vesk::test;
using namespace std::chrono_literals;
using fakes::detail::bindAddress;
using fakes::detail::Fd;

constexpr const char* kPeer = "203.0.113.162";
constexpr const char* kPeerEgress = "203.0.113.163";
constexpr const char* kRelay = "203.0.113.164";
constexpr int kPort = 2408;
// The peer listens on every address of "net", so the relay takes another port.
constexpr int kRelayPort = 2409;

// Passes datagrams between one client and the peer, and keeps the first four bytes of the first
// datagram the client sent: a handshake initiation carries the reserved bytes there.
class UdpRelay {
 public:
  explicit UdpRelay(TestNetwork& net) {
    net.inNet([&] {
      front_ = bindAddress(SOCK_DGRAM, kRelay, kRelayPort);
      back_ = bindAddress(SOCK_DGRAM, kRelay, 0);
    });
    thread_ = std::thread([this] { pass(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
  }
  std::string firstBytes() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  void pass() {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kPeer, &peer.sin_addr);
    sockaddr_in client{};
    char buf[2048];
    while (!stop_) {
      pollfd fds[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(front_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          if (first_.empty() && n >= 4) first_.assign(buf, 4);
        }
        ::sendto(back_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_.get(), buf, sizeof buf, 0);
        if (n > 0) ::sendto(front_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
      }
    }
  }

  Fd front_, back_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string first_;
};

class RealWarp : public RealCoreTest {
 protected:
  void SetUp() override {
    RealCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("VESK_SINGBOX", wireGuardCore().c_str(), 1);
    startGame();
    net->addNetAddress(kPeer);
    net->addNetAddress(kRelay);
    peerKeys = WgKeys::make();
    // The registration: the launcher's public key goes into the peer's configuration, and the
    // answer names the peer's own key (or, when told, another one).
    api.http.Post(R"(/([^/]+)/reg)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(apiMu);
      launcherKey = json::parse(req.body).value("key", "");
      res.set_content(json{{"id", "dev-1"},
                           {"token", "t"},
                           {"config",
                            {{"client_id", "AQID"},
                             {"peers", json::array({{{"public_key", answeredPeerKey.empty() ? peerKeys.publicKey
                                                                                            : answeredPeerKey}}})},
                             {"interface", {{"addresses", {{"v4", "172.16.0.2"}, {"v6", ""}}}}}}}}
                          .dump(),
                      "application/json");
    });
    api.start();
    setWarpApi(api.url(""));
  }
  void TearDown() override {
    setWarpApi("");
    RealCoreTest::TearDown();
  }

  // The peer listens on kPeer at each of the ports (kPort by default) for the launcher's key and
  // sends what it carries from kPeerEgress.
  void startPeer(const std::vector<int>& ports = {kPort}) {
    std::string key;
    {
      std::lock_guard lock(apiMu);
      key = launcherKey;
    }
    ASSERT_FALSE(key.empty()) << "the launcher did not register";
    startWarpPeer(peerKeys.privateKey, key, ports, kPeerEgress);
  }

  // Registers first (the peer needs the launcher's key), then runs the check through entry.
  CheckState checkThrough(const std::string& entry, int port) {
    publishWith([&](RemoteConfig& c) {
      c.Warp.Enabled = true;
      c.Warp.Endpoints = {entry};
      c.Warp.Ports = {port};
      c.Warp.MaxProbes = 1;
    });
    auto account = loadOrRegisterWarp();
    EXPECT_TRUE(account) << (account ? "" : account.error().text);
    startPeer();
    return runCheckToTheEnd();
  }

  std::string peerLog() const { return slurp(base() / "server-warp-peer" / "core.log"); }

  WgKeys peerKeys;
  std::mutex apiMu;
  std::string launcherKey, answeredPeerKey;
  fakes::LoopbackHttp api;  // last: it stops before the state its handler reads goes
};

TEST_F(RealWarp, AnEntryPointPassesThroughTheHandshakeWithTheReservedBytes) {
  UdpRelay relay(*net);
  const CheckState s = checkThrough(kRelay, kRelayPort);
  ASSERT_TRUE(s.Done);
  const CheckResult* r = find(s, std::string("warp-") + kRelay + "-2409");
  ASSERT_NE(r, nullptr) << log() << peerLog();
  EXPECT_TRUE(r->OK) << r->Error << "\n" << log() << peerLog();
  EXPECT_TRUE(r->UDP);
  ASSERT_TRUE(r->Targets.has_value());
  for (const TargetResult& t : *r->Targets) EXPECT_TRUE(t.OK) << t.Name << ": " << t.Err;
  // A handshake initiation (type 1) with the reserved bytes of client id "AQID".
  EXPECT_EQ(relay.firstBytes(), std::string("\x01\x01\x02\x03", 4));
  for (const auto& source : game->udpSources())
    EXPECT_THAT(source, ::testing::AnyOf(kPeerEgress, TestNetwork::kPlayerAddress));
  EXPECT_THAT(game->udpSources(), ::testing::Contains(kPeerEgress));
}

TEST_F(RealWarp, AWrongPeerKeyFindsNoAnswer) {
  answeredPeerKey = WgKeys::make().publicKey;
  const CheckState s = checkThrough(kPeer, kPort);
  ASSERT_TRUE(s.Done);
  const CheckResult* blocked = find(s, "warp");
  ASSERT_NE(blocked, nullptr) << log();
  EXPECT_FALSE(blocked->OK);
  EXPECT_EQ(blocked->Error,
            "Cloudflare WARP не ответил ни на одной точке входа — возможно, ваша сеть его не пропускает. "
            "Выберите другой маршрут.");
  for (const auto& source : game->udpSources()) EXPECT_EQ(source, TestNetwork::kPlayerAddress);
}

// Entry points on several ports of kPeer, in this order: where the peer listens they answer, the
// others stay silent. Probed together through one core, or, when that core cannot start, through
// a core each; either way the result is that of probing them one after another: the first two
// that pass, in ranking order, and nothing of the entry points ranked after them.
TEST_F(RealWarp, SilentAndAnsweringEntryPointsTogetherGiveTheOneAtATimeResult) {
  struct Case {
    const char* name;
    std::vector<int> ports, answering;
    std::vector<int> passed;  // in ranking order
  };
  const std::vector<Case> cases = {
      // Silent ones before, between and after the answering ones: the answering one ranked after
      // the second pass is no result.
      {"silent beside answering", {3101, 3102, 3103, 3104, 3105}, {3102, 3104, 3105}, {3102, 3104}},
      // The first two pass at once: the silent probes still under way are stopped.
      {"two best pass", {3102, 3104, 3101, 3103, 3105}, {3102, 3104, 3105}, {3102, 3104}},
  };
  publishWith([](RemoteConfig& c) { c.Warp.Enabled = true; });
  auto account = loadOrRegisterWarp();
  ASSERT_TRUE(account) << account.error().text;
  startPeer({3102, 3104, 3105});

  for (const Case& k : cases) {
    for (const bool refuseShared : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (refuseShared ? ", a core each" : ", one core"));
      RemoteConfig c = *cfg();
      c.Warp.Endpoints = {kPeer};
      c.Warp.Ports = std::vector<int64_t>(k.ports.begin(), k.ports.end());
      c.Warp.MaxProbes = static_cast<int64_t>(k.ports.size());
      withCheckState([](CheckState& s) { s = CheckState{}; });
      std::filesystem::remove(dataDir() / "starts");
      const size_t logFrom = log().size();
      testWarp(countingCore(dataDir(), wireGuardCore(), refuseShared), *account, game->endpoint(), c);
      const std::string stageLog = log().substr(logFrom);

      std::vector<ResultPtr> got;
      withCheckState([&](CheckState& s) { got = s.Results.value_or(std::vector<ResultPtr>{}); });
      ASSERT_EQ(got.size(), k.passed.size()) << stageLog << peerLog();
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->Cand.ID, fmt::format("warp-{}-{}", kPeer, k.passed[i]));
        EXPECT_TRUE(got[i]->OK) << got[i]->Error << "\n" << stageLog;
        EXPECT_TRUE(got[i]->UDP);
      }
      // Every probe ranked after the second pass finished silent or was stopped, once, and left
      // no candidate.
      const auto second = std::ranges::find(k.ports, k.passed.back());
      for (auto port = second + 1; port != k.ports.end(); ++port) {
        const std::string id = fmt::format("warp-{}-{}", kPeer, *port);
        const bool stopped = stageLog.find(" warp: " + id + " остановлена: два маршрута выше уже прошли\n") !=
                             std::string::npos;
        const bool silent = stageLog.find(" warp: " + id + " — нет ответа\n") != std::string::npos;
        const bool answering = std::ranges::find(k.answering, *port) != k.answering.end();
        EXPECT_TRUE(stopped != silent || (answering && !silent)) << id << "\n" << stageLog;
        EXPECT_FALSE(getCand(id)) << id;
      }
      if (refuseShared) {
        EXPECT_THAT(stageLog, ::testing::HasSubstr(" warp: общее ядро не запустилось: ядро завершилось: "
                                                   "FATAL no room for more routes; каждая точка входа "
                                                   "проверяется в своём ядре\n"));
        EXPECT_GE(coreStarts(dataDir()), 3u);
      } else {
        EXPECT_EQ(coreStarts(dataDir()), 1u) << stageLog;
      }
      EXPECT_TRUE(leftovers().empty());
      EXPECT_EQ(coresInRunDir(), 0);
    }
  }
  EXPECT_THAT(game->udpSources(), ::testing::Contains(kPeerEgress));
}

}  // namespace
}  // namespace vesk
