#include "support/fakes/impair_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fakes/sockets.h"

namespace vesk::fakes {

using namespace detail;
using Clock = std::chrono::steady_clock;

namespace {

std::string ipOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

sockaddr_in addressOf(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// What becomes of a sender's k-th datagram (from 0): dropped, or sent after the returned wait.
std::optional<std::chrono::milliseconds> fate(const Impairment& m, int k) {
  if (m.lossEvery > 0 && (k + 1) % m.lossEvery == 0) return std::nullopt;
  if (m.burstEvery > 0 && k % m.burstEvery >= m.burstEvery - m.burstLength) return std::nullopt;
  auto wait = m.delay;
  // 0, 1/3, 2/3 and all of the jitter in turn.
  if (m.jitter.count() > 0) wait += m.jitter * (k % 4) / 3;
  if (m.spikeEvery > 0 && (k + 1) % m.spikeEvery == 0) wait += m.spike;
  return wait;
}

}  // namespace

struct ImpairRelay::Impl {
  Options options;
  int port = 0;
  Fd udp, tcp;
  std::atomic<bool> stop{false};
  std::thread udpThread, tcpThread;

  mutable std::mutex mu;
  std::map<std::string, int> seen, drops;  // by source address

  // The UDP thread's own: one socket towards the server per sender, and the datagrams held.
  struct Peer {
    sockaddr_in client{};
    Fd up;
  };
  std::map<std::string, Peer> peers;  // by "address:port" of the sender
  struct Held {
    Clock::time_point due;
    int fd;
    std::string data;
    bool operator>(const Held& o) const { return due > o.due; }
  };
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;

  std::mutex connMu;
  std::vector<std::thread> conns;

  Impairment impairmentOf(const std::string& source) const {
    const auto it = options.bySource.find(source);
    return it == options.bySource.end() ? options.impairment : it->second;
  }

  void fromClient(const sockaddr_in& from, std::string data) {
    const std::string source = ipOf(from);
    const std::string key = source + ":" + std::to_string(ntohs(from.sin_port));
    auto peer = peers.find(key);
    if (peer == peers.end()) {
      Fd up(::socket(AF_INET, SOCK_DGRAM, 0));
      const sockaddr_in target = addressOf(options.target, options.targetPort);
      if (up.get() < 0 || ::connect(up.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
      peer = peers.emplace(key, Peer{from, std::move(up)}).first;
    }
    std::optional<std::chrono::milliseconds> wait;
    {
      std::lock_guard lock(mu);
      const int k = seen[source]++;
      wait = fate(impairmentOf(source), k);
      if (!wait) ++drops[source];
    }
    if (!wait) return;
    held.push({Clock::now() + *wait, peer->second.up.get(), std::move(data)});
  }

  void sendDue() {
    while (!held.empty() && held.top().due <= Clock::now()) {
      const Held& h = held.top();
      (void)::send(h.fd, h.data.data(), h.data.size(), 0);
      held.pop();
    }
  }

  void serveUdp() {
    char buf[65536];
    while (!stop) {
      std::vector<pollfd> fds{{udp.get(), POLLIN, 0}};
      std::vector<const Peer*> order;
      for (const auto& [key, peer] : peers) {
        fds.push_back({peer.up.get(), POLLIN, 0});
        order.push_back(&peer);
      }
      int timeout = 20;
      if (!held.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(until, 0, 20));
      }
      if (::poll(fds.data(), fds.size(), timeout) > 0) {
        if (fds[0].revents & POLLIN) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n >= 0) fromClient(from, std::string(buf, static_cast<size_t>(n)));
        }
        // Answers go back at once, from the address the sender wrote to.
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n < 0) continue;
          const sockaddr_in& to = order[i - 1]->client;
          (void)::sendto(udp.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
      sendDue();
    }
  }

  // Both directions of one connection until either end closes or the relay stops.
  void pump(Fd client) {
    Fd up(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in target = addressOf(options.target, options.targetPort);
    if (up.get() < 0 || ::connect(up.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
    char buf[16384];
    while (!stop) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {up.get(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }

  void serveTcp() {
    while (!stop) {
      if (!waitReadable(tcp.get(), std::chrono::milliseconds(50))) continue;
      Fd client(::accept(tcp.get(), nullptr, nullptr));
      if (client.get() < 0) continue;
      std::lock_guard lock(connMu);
      conns.emplace_back([this, c = std::move(client)]() mutable { pump(std::move(c)); });
    }
  }
};

ImpairRelay::ImpairRelay(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  // UDP and TCP share one port number.
  for (int attempt = 0; attempt < 50 && m.port == 0; ++attempt) {
    Fd udp = bindAddress(SOCK_DGRAM, m.options.listen, m.options.port);
    const int port = localPort(udp.get());
    Fd tcp;
    try {
      tcp = bindAddress(SOCK_STREAM, m.options.listen, port);
    } catch (const std::exception&) {
      if (m.options.port != 0) throw;
      continue;
    }
    if (::listen(tcp.get(), 64) != 0) continue;
    m.port = port;
    m.udp = std::move(udp);
    m.tcp = std::move(tcp);
  }
  if (m.port == 0) throw std::runtime_error("impairment relay: no free port");
  m.udpThread = std::thread([&m] { m.serveUdp(); });
  m.tcpThread = std::thread([&m] { m.serveTcp(); });
}

ImpairRelay::~ImpairRelay() {
  impl_->stop = true;
  impl_->udpThread.join();
  impl_->tcpThread.join();
  std::lock_guard lock(impl_->connMu);
  for (auto& t : impl_->conns) t.join();
}

int ImpairRelay::port() const { return impl_->port; }

void ImpairRelay::setImpairment(const std::string& source, const Impairment& impairment) {
  std::lock_guard lock(impl_->mu);
  if (source.empty())
    impl_->options.impairment = impairment;
  else
    impl_->options.bySource[source] = impairment;
}

int ImpairRelay::datagrams(const std::string& source) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->seen.find(source);
  return it == impl_->seen.end() ? 0 : it->second;
}

int ImpairRelay::dropped(const std::string& source) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->drops.find(source);
  return it == impl_->drops.end() ? 0 : it->second;
}

}  // namespace vesk::fakes
