#include "support/fakes/fault_servers.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::fakes {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kBad = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void closeNative(Native s) { closesocket(s); }
#else
using Native = int;
constexpr Native kBad = -1;
// Without this flag a send to a client that has gone would raise SIGPIPE and end the test program.
constexpr int kSendFlags = MSG_NOSIGNAL;
void closeNative(Native s) { ::close(s); }
#endif

using Clock = std::chrono::steady_clock;
constexpr auto kStep = std::chrono::milliseconds(50);

bool tls(NetFault f) {
  return f == NetFault::HandshakeClosed || f == NetFault::HandshakeReset || f == NetFault::HandshakeStalled;
}

// Owns one socket.
class Sock {
 public:
  explicit Sock(Native s = kBad) : s_(s) {}
  ~Sock() {
    if (s_ != kBad) closeNative(s_);
  }
  // The source gives up its handle, so that one destructor alone closes the socket; this lets a
  // Sock move into the listener list and into a handler thread.
  Sock(Sock&& o) noexcept : s_(o.s_) { o.s_ = kBad; }
  Sock& operator=(Sock&&) = delete;
  Native get() const { return s_; }

 private:
  Native s_;
};

Sock listenLoopback() {
  Sock s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The port stays 0, so the system picks a free one and portOf has to ask for it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.get() == kBad || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 16) != 0)
    throw std::runtime_error("fault servers: cannot listen on 127.0.0.1");
  return s;
}

int portOf(const Sock& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool readable(Native s, std::chrono::milliseconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Fills in microseconds alone, so limit must stay below one second; kStep gives 50000.
  timeval tv{0, static_cast<long>(std::chrono::microseconds(limit).count())};
  return ::select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

struct FaultServers::Impl {
  std::vector<std::pair<NetFault, Sock>> listeners;
  int refusedPort = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> handlers;

  // Reads until `done` says the bytes so far are complete; false on end, error, stop or 5 s.
  template <class Done>
  bool readUntil(Native s, std::string& got, Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (!done(got)) {
      if (stop || Clock::now() > deadline) return false;
      if (!readable(s, kStep)) continue;
      const auto n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Until the client hangs up (or the servers stop).
  void holdOpen(Native s) {
    char buf[4096];
    while (!stop)
      if (readable(s, kStep) && ::recv(s, buf, sizeof buf, 0) <= 0) return;
  }

  void handle(NetFault fault, Sock c) {
    std::string got;
    if (tls(fault)) {
      // The whole client hello (one TLS record), so that a close is a clean end of stream.
      auto wholeRecord = [](const std::string& b) {
        // Bytes 3 and 4 hold the record's length, high byte first, after a header of five bytes:
        // 02 00 means 512, so the record is whole at 517 bytes. The casts keep a byte above 7F
        // from turning negative where char is signed.
        return b.size() >= 5 && b.size() >= 5 + (size_t{static_cast<uint8_t>(b[3])} << 8 | static_cast<uint8_t>(b[4]));
      };
      if (!readUntil(c.get(), got, wholeRecord)) return;
    } else {
      auto wholeHead = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
      if (!readUntil(c.get(), got, wholeHead)) return;
      // Promises more than ever comes: of 4096 bytes the client gets one when the body stalls and
      // 21 when it is cut, so it can tell that the body is unfinished.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n";
      const std::string part = head + (fault == NetFault::BodyStalled ? "{" : R"({"server":"stand-in",)");
      ::send(c.get(), part.data(), static_cast<int>(part.size()), kSendFlags);
    }
    switch (fault) {
      case NetFault::HandshakeReset: {
        linger l{};
        // Lingering for zero seconds makes the close, which happens when c is destroyed, send a
        // reset instead of an orderly end.
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(c.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        return;
      }
      case NetFault::HandshakeStalled:
      case NetFault::BodyStalled:
        holdOpen(c.get());
        return;
      default:
        return;
    }
  }

  void acceptLoop() {
    while (!stop) {
      // Built anew on each turn, because select overwrites the set with the sockets that are
      // ready.
      fd_set set;
      FD_ZERO(&set);
      Native top = 0;
      for (auto& [fault, l] : listeners) {
        FD_SET(l.get(), &set);
        if (l.get() > top) top = l.get();
      }
      timeval tv{0, 50'000};
      if (::select(static_cast<int>(top + 1), &set, nullptr, nullptr, &tv) <= 0) continue;
      for (auto& [fault, l] : listeners) {
        if (!FD_ISSET(l.get(), &set)) continue;
        Sock c(::accept(l.get(), nullptr, nullptr));
        if (c.get() == kBad) continue;
        std::lock_guard lock(mu);
        handlers.emplace_back([this, f = fault, s = std::move(c)]() mutable { handle(f, std::move(s)); });
      }
    }
  }
};

FaultServers::FaultServers() : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
  for (const NetFaultCase& c : kNetFaultCases) {
    if (c.fault == NetFault::Refused) {
      impl_->refusedPort = portOf(listenLoopback());  // closed again at once
    } else {
      impl_->listeners.emplace_back(c.fault, listenLoopback());
    }
  }
  impl_->acceptor = std::thread([m = impl_.get()] { m->acceptLoop(); });
}

FaultServers::~FaultServers() {
  impl_->stop = true;
  // The acceptor goes first: once it has ended, nothing adds to handlers and the loop below misses
  // no thread.
  impl_->acceptor.join();
  std::lock_guard lock(impl_->mu);
  for (auto& t : impl_->handlers) t.join();
#ifdef _WIN32
  WSACleanup();
#endif
}

std::string FaultServers::url(NetFault fault) const {
  // Refused has no listener, so the loop finds no match and this value stands.
  int port = impl_->refusedPort;
  for (const auto& [f, l] : impl_->listeners)
    if (f == fault) port = portOf(l);
  return std::string(tls(fault) ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/info.json";
}

}  // namespace vesk::fakes
