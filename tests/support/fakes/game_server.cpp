#include "support/fakes/game_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fakes/sockets.h"

namespace vesk::fakes {

using namespace detail;

struct FakeGameServer::Impl {
  Options options;
  int port = 0;
  Fd udp;
  httplib::Server http;
  std::thread udpThread, httpThread;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  std::chrono::milliseconds udpDelay{0};
  bool silent = false;
  std::set<int> drops;
  std::string reply = std::string("\xFF\xFF\xFF\xFFinfoResponse\n", 17) +
                      "\\challenge\\vesk\\hostname\\Vesk\\clients\\3\\sv_maxclients\\32\\gametype\\rp";
  int queries = 0;
  std::string lastQuery;
  int httpStatus = 200;
  std::chrono::milliseconds httpDelay{0};
  int httpRequests = 0;
  std::vector<std::string> udpSources, httpSources;
  // Per source address: the tokens of its limit and when they were counted.
  std::map<std::string, std::pair<double, std::chrono::steady_clock::time_point>> limits;

  // Under mu.
  bool withinLimit(const std::string& source) {
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = limits.try_emplace(source, 10.0, now);
    auto& [tokens, at] = it->second;
    tokens = std::min(10.0, tokens + 2 * std::chrono::duration<double>(now - at).count());
    at = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }

  void serveUdp() {
    char buf[4096];
    while (!stop) {
      if (!waitReadable(udp.get(), std::chrono::milliseconds(50))) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 11 || std::string_view(buf, 11) != std::string_view("\xFF\xFF\xFF\xFFgetinfo", 11)) continue;
      std::string answer;
      std::chrono::milliseconds delay;
      bool answerIt;
      {
        std::lock_guard lock(mu);
        int index = queries++;
        lastQuery.assign(buf, static_cast<size_t>(n));
        char source[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        udpSources.emplace_back(source);
        answerIt = !silent && !drops.contains(index) && !options.ignored.contains(source) &&
                   (!options.limited || withinLimit(source));
        answer = reply;
        delay = udpDelay;
      }
      if (!answerIt) continue;
      sleepUnlessStopped(delay, stop);
      ::sendto(udp.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

FakeGameServer::FakeGameServer() : FakeGameServer(Options{}) {}

FakeGameServer::FakeGameServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = options;
  m.http.Get("/info.json", [&m](const httplib::Request& req, httplib::Response& res) {
    int status;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(m.mu);
      ++m.httpRequests;
      m.httpSources.push_back(req.remote_addr);
      status = m.httpStatus;
      delay = m.httpDelay;
    }
    // The request has been counted above, so an ignored source still shows in httpRequests and
    // httpSources.
    if (m.options.ignored.contains(req.remote_addr)) return sleepUnlessStopped(std::chrono::hours(1), m.stop);
    sleepUnlessStopped(delay, m.stop);
    res.status = status;
    res.set_content(R"({"server":"FXServer-vesk","enhancedHostSupport":true,"vars":{"sv_projectName":"Vesk"}})",
                    "application/json");
  });
  // UDP and TCP must share one port number: take a free UDP port and try it for TCP.
  for (int attempt = 0; attempt < 50 && m.port == 0; ++attempt) {
    Fd udp = bindAddress(SOCK_DGRAM, options.address, 0);
    int port = localPort(udp.get());
    // When the TCP port is taken, the UDP socket closes with this turn and the next one tries
    // another number.
    if (options.http && !m.http.bind_to_port(options.address, port)) continue;
    m.port = port;
    // Without UDP the socket served just to choose the number; it closes at the end of the turn,
    // which leaves the UDP port closed.
    if (options.udp) m.udp = std::move(udp);
  }
  if (m.port == 0) throw std::runtime_error("fake game server: no free port");
  if (options.udp) m.udpThread = std::thread([&m] { m.serveUdp(); });
  if (options.http) {
    m.httpThread = std::thread([&m] { m.http.listen_after_bind(); });
    while (!m.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeGameServer::~FakeGameServer() {
  // Must come before http.stop() and the joins: a handler may be in a wait of an hour, and the
  // flag is what ends it.
  impl_->stop = true;
  if (impl_->httpThread.joinable()) {
    impl_->http.stop();
    impl_->httpThread.join();
  }
  if (impl_->udpThread.joinable()) impl_->udpThread.join();
}

int FakeGameServer::port() const { return impl_->port; }
std::string FakeGameServer::endpoint() const { return impl_->options.address + ":" + std::to_string(impl_->port); }

// An answer that is already waiting keeps the delay it copied.
void FakeGameServer::setUdpDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->udpDelay = delay;
}
void FakeGameServer::setUdpSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}
void FakeGameServer::dropQueries(std::set<int> indexes) {
  std::lock_guard lock(impl_->mu);
  impl_->drops = std::move(indexes);
}
void FakeGameServer::setReply(std::string datagram) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(datagram);
}
int FakeGameServer::udpQueries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}
std::string FakeGameServer::lastQuery() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastQuery;
}
void FakeGameServer::setHttpStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->httpStatus = status;
}
void FakeGameServer::setHttpDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->httpDelay = delay;
}
int FakeGameServer::httpRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->httpRequests;
}

std::vector<std::string> FakeGameServer::udpSources() const {
  std::lock_guard lock(impl_->mu);
  return impl_->udpSources;
}
std::vector<std::string> FakeGameServer::httpSources() const {
  std::lock_guard lock(impl_->mu);
  return impl_->httpSources;
}

}  // namespace vesk::fakes
