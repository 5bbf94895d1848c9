#include "support/fakes/socks5_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fakes/sockets.h"

namespace vesk::fakes {

using namespace detail;

namespace {

constexpr char kReplyName[] = "game.example";
// Names under .invalid are reserved and never resolve, so a client cannot reach the relay through
// this one.
constexpr char kRelayName[] = "relay.invalid";

std::vector<uint8_t> replyWithIPv4(uint8_t code, uint32_t ipHostOrder, uint16_t port) {
  return {0x05, code, 0x00, 0x01, static_cast<uint8_t>(ipHostOrder >> 24), static_cast<uint8_t>(ipHostOrder >> 16),
          static_cast<uint8_t>(ipHostOrder >> 8), static_cast<uint8_t>(ipHostOrder), static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port)};
}

// Connects to host:port trying every address; on failure the SOCKS5 reply code.
Fd connectTo(const std::string& host, uint16_t port, uint8_t& code) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    // Host unreachable is the code for a name that does not resolve; below, 01 is a general
    // failure and 05 a refusal.
    code = 0x04;
    return {};
  }
  code = 0x01;
  Fd out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      out = std::move(fd);
      code = 0x00;
      break;
    }
    // A refusal sticks: if the first address refuses and the next fails in another way, the client
    // is still told 05. A later success overrides it with 00.
    if (errno == ECONNREFUSED) code = 0x05;
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

struct Socks5Relay::Impl {
  Options options;
  Fd listener;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  // Separate from mu, so that starting or joining threads never waits on the counters.
  std::mutex threadsMu;
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  int connects = 0;
  std::string lastConnectHost;
  int associations = 0;
  int openAssociations = 0;
  int datagrams = 0;

  void acceptLoop() {
    while (!stop) {
      if (!waitReadable(listener.get(), std::chrono::milliseconds(50))) continue;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(threadsMu);
      threads.emplace_back([this, fd] { handle(Fd(fd)); });
    }
  }

  void handle(Fd client) {
    uint8_t head[2];
    if (!readExact(client.get(), head, 2, stop)) return;
    // The second byte of the greeting says how many method bytes follow. They must be read to
    // reach the request, but the answer does not depend on them.
    std::vector<uint8_t> methods(head[1]);
    if (!methods.empty() && !readExact(client.get(), methods.data(), methods.size(), stop)) return;
    if (options.fault == Fault::CloseAfterGreeting) return;
    if (options.fault == Fault::RejectMethod) {
      // Picks method 02, user name and password, whether or not the client offered it, and then
      // leaves it to the client to hang up.
      const uint8_t answer[] = {0x05, 0x02};
      writeAll(client.get(), answer, sizeof answer);
      waitForClose(client.get());
      return;
    }
    const uint8_t accept[] = {0x05, 0x00};
    if (!writeAll(client.get(), accept, sizeof accept)) return;

    uint8_t req[4];
    if (!readExact(client.get(), req, 4, stop)) return;
    std::string host;
    // The address type decides how many bytes come before the port: 4 for IPv4, a length byte and
    // that many for a name, 16 for IPv6. With another type the port cannot be found, so the
    // connection closes without a reply.
    switch (req[3]) {
      case 0x01: {
        uint8_t ip[4];
        if (!readExact(client.get(), ip, 4, stop)) return;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, ip, text, sizeof text);
        host = text;
        break;
      }
      case 0x03: {
        uint8_t len;
        if (!readExact(client.get(), &len, 1, stop)) return;
        host.resize(len);
        if (len && !readExact(client.get(), host.data(), len, stop)) return;
        break;
      }
      case 0x04: {
        uint8_t ip[16];
        if (!readExact(client.get(), ip, 16, stop)) return;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, ip, text, sizeof text);
        host = text;
        break;
      }
      default:
        return;
    }
    uint8_t portBytes[2];
    if (!readExact(client.get(), portBytes, 2, stop)) return;
    // The port comes high byte first: 04 38 is 1080.
    uint16_t port = static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]);

    if (req[1] == 0x01) {
      serveConnect(std::move(client), host, port);
    } else if (req[1] == 0x03) {
      // The address and port of the request are read but not used; the client is known later by
      // the source of its datagrams.
      serveAssociate(std::move(client));
    } else {
      // Code 07 means that the command is not supported.
      auto reply = replyWithIPv4(0x07, 0, 0);
      writeAll(client.get(), reply.data(), reply.size());
    }
  }

  void waitForClose(int fd) {
    char buf[256];
    while (!stop) {
      if (!waitReadable(fd, std::chrono::milliseconds(50))) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  void serveConnect(Fd client, const std::string& host, uint16_t port) {
    {
      std::lock_guard lock(mu);
      // Counted before the delay and the attempt, so connections that fail count too.
      ++connects;
      // Kept as the client sent it: a name stays a name, which shows whether the client resolved
      // it first.
      lastConnectHost = host;
    }
    sleepUnlessStopped(options.delay, stop);
    uint8_t code = 0;
    Fd remote = connectTo(host, port, code);
    auto reply = replyWithIPv4(code, 0, 0);
    // A failure is reported to the client before its connection closes; only code 0 goes on to
    // relay.
    if (!writeAll(client.get(), reply.data(), reply.size()) || code != 0) return;
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {remote.get(), POLLIN, 0}};
    char buf[16384];
    while (!stop) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n < 0 && errno == ECONNRESET) {
          // A reset from one end is passed on as a reset, not as an orderly close.
          linger reset{1, 0};
          setsockopt(fds[1 - i].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          return;
        }
        // An end of stream or a failed write on either side ends both directions, and the Fd
        // destructors close both sockets. 1 - i is the opposite end.
        if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }

  void serveAssociate(Fd client) {
    {
      std::lock_guard lock(mu);
      // Counts rejected requests as well, unlike openAssociations.
      ++associations;
    }
    if (options.fault == Fault::RejectAssociate) {
      auto reply = replyWithIPv4(0x07, 0, 0);
      writeAll(client.get(), reply.data(), reply.size());
      return;
    }
    Fd relay = bindLoopback(SOCK_DGRAM, 0);
    // A second socket for the targets keeps the directions apart: what arrives on relay comes from
    // the client, what arrives on out is an answer.
    Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    uint16_t relayPort = static_cast<uint16_t>(localPort(relay.get()));
    std::vector<uint8_t> reply;
    if (options.fault == Fault::RelayByName) {
      std::string name = kRelayName;
      // The same reply with address type 03: the length byte 0D, the 13 characters of the name,
      // then the port.
      std::string bytes = {0x05, 0x00, 0x00, 0x03, static_cast<char>(name.size())};
      bytes += name;
      bytes += static_cast<char>(relayPort >> 8);
      bytes += static_cast<char>(relayPort & 0xFF);
      reply.assign(bytes.begin(), bytes.end());
    } else {
      uint32_t ip = options.fault == Fault::RelayUnspecified ? 0 : INADDR_LOOPBACK;
      reply = replyWithIPv4(0x00, ip, relayPort);
    }
    {
      // Counted before the reply, so that a client that has its answer sees it open.
      std::lock_guard lock(mu);
      ++openAssociations;
    }
    if (writeAll(client.get(), reply.data(), reply.size())) relayDatagrams(client.get(), relay.get(), out.get());
    std::lock_guard lock(mu);
    // Reached also when the reply could not be written, so the count returns to its old value. The
    // drop follows the client's close with a short lag, as this thread has to notice it first.
    --openAssociations;
  }

  // Until the control connection closes: client datagrams go out without their header,
  // answers come back with one.
  void relayDatagrams(int ctrl, int relay, int out) {
    sockaddr_in clientAddr{};
    bool haveClient = false;
    pollfd fds[3] = {{ctrl, POLLIN, 0}, {relay, POLLIN, 0}, {out, POLLIN, 0}};
    // Larger than the biggest UDP payload, so no datagram is cut.
    uint8_t buf[65536];
    while (!stop) {
      if (::poll(fds, 3, 50) <= 0) continue;
      // In SOCKS5 an association lives as long as its TCP connection, so its end is what stops the
      // relay; bytes sent on it are discarded.
      if (fds[0].revents) {
        char c;
        if (::recv(ctrl, &c, 1, 0) <= 0) return;
      }
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Ten bytes are the shortest header handled: two reserved, the fragment number, the type,
        // four of address and two of port. Fragments, with a number other than 0, are dropped.
        if (n >= 10 && buf[2] == 0) {
          // Answers go to whoever sent last, so a client may change its port within one
          // association.
          clientAddr = from;
          haveClient = true;
          sockaddr_in dest{};
          dest.sin_family = AF_INET;
          // Stays 0 when the destination is IPv6, cut short or does not resolve; the datagram is
          // then dropped and not counted.
          size_t offset = 0;
          if (buf[3] == 0x01) {
            std::memcpy(&dest.sin_addr, buf + 4, 4);
            // Already in network order in the header, so it is copied without conversion.
            std::memcpy(&dest.sin_port, buf + 8, 2);
            offset = 10;
          } else if (buf[3] == 0x03 && n >= 7 + buf[4]) {
            std::string name(reinterpret_cast<char*>(buf + 5), buf[4]);
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* list = nullptr;
            if (getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
              dest.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
              freeaddrinfo(list);
              std::memcpy(&dest.sin_port, buf + 5 + buf[4], 2);
              // For a name of 12 characters the name starts at 5, the port at 17 and the payload
              // at 19.
              offset = 7 + buf[4];
            }
          }
          if (offset) {
            // This thread serves both directions, so answers that arrive during the wait are held
            // up as well.
            sleepUnlessStopped(options.delay, stop);
            ::sendto(out, buf + offset, static_cast<size_t>(n) - offset, 0, reinterpret_cast<sockaddr*>(&dest),
                     sizeof dest);
            std::lock_guard lock(mu);
            ++datagrams;
          }
        }
      }
      if (fds[2].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(out, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || !haveClient) continue;
        // Two reserved bytes and fragment number 0, the start common to the three header forms.
        std::vector<uint8_t> packet = {0x00, 0x00, 0x00};
        switch (options.replyHeader) {
          case ReplyHeader::IPv4:
            packet.push_back(0x01);
            packet.insert(packet.end(), reinterpret_cast<uint8_t*>(&from.sin_addr),
                          reinterpret_cast<uint8_t*>(&from.sin_addr) + 4);
            break;
          case ReplyHeader::Name:
            packet.push_back(0x03);
            // Less one for the terminating zero, which must not be sent: 13 - 1 = 12.
            packet.push_back(static_cast<uint8_t>(sizeof kReplyName - 1));
            packet.insert(packet.end(), kReplyName, kReplyName + sizeof kReplyName - 1);
            break;
          case ReplyHeader::IPv6:
            packet.push_back(0x04);
            packet.insert(packet.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
            packet.insert(packet.end(), reinterpret_cast<uint8_t*>(&from.sin_addr),
                          reinterpret_cast<uint8_t*>(&from.sin_addr) + 4);
            break;
        }
        packet.insert(packet.end(), reinterpret_cast<uint8_t*>(&from.sin_port),
                      reinterpret_cast<uint8_t*>(&from.sin_port) + 2);
        packet.insert(packet.end(), buf, buf + n);
        ::sendto(relay, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof clientAddr);
      }
    }
  }
};

Socks5Relay::Socks5Relay() : Socks5Relay(Options{}) {}

Socks5Relay::Socks5Relay(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->listener = bindLoopback(SOCK_STREAM, options.port);
  ::listen(impl_->listener.get(), 64);
  // Asked of the system, since options.port may be 0 for any free port.
  impl_->port = localPort(impl_->listener.get());
  impl_->acceptor = std::thread([m = impl_.get()] { m->acceptLoop(); });
}

Socks5Relay::~Socks5Relay() {
  impl_->stop = true;
  // Joined before the handlers, so that no thread is added while the list is walked. Handlers do
  // not take threadsMu, so holding it here cannot block them.
  impl_->acceptor.join();
  std::lock_guard lock(impl_->threadsMu);
  for (auto& t : impl_->threads) t.join();
}

uint16_t Socks5Relay::port() const { return static_cast<uint16_t>(impl_->port); }
std::string Socks5Relay::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int Socks5Relay::connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}
std::string Socks5Relay::lastConnectHost() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastConnectHost;
}
int Socks5Relay::associations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->associations;
}
int Socks5Relay::openAssociations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->openAssociations;
}
// Counts datagrams from the client towards targets; answers are not included.
int Socks5Relay::datagrams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->datagrams;
}

}  // namespace vesk::fakes
