#include "net/socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/sockets.h"

namespace vesk {
namespace {

NativeSocket native(intptr_t fd) { return static_cast<NativeSocket>(fd); }

// The wording the readable-error table looks for, as Go's net package words it.
std::string errText(std::string_view op, int code) { return fmt::format("{}: {}", op, socketErrorWords(code)); }

// The address bytes are already in network order and are copied as they are; only the port is
// converted. len is the size for the family, not that of the whole storage.
void toSockaddr(const NetAddr& a, sockaddr_storage& ss, SockLen& len) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.data(), 4);
    len = sizeof(sockaddr_in);
  }
}

// Any family but AF_INET6 is read as IPv4, which is why lookup filters its list first.
NetAddr fromSockaddr(const sockaddr* sa) {
  NetAddr a;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

Result<intptr_t> openSocket(int family, int type, int protocol) {
  initSockets();
  const intptr_t s = openNativeSocket(family, type, protocol);
  if (s == -1) return fail(errText("socket", lastSocketError()));
  return s;
}

}  // namespace

NetAddr NetAddr::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  NetAddr n;
  n.ip[0] = a;
  n.ip[1] = b;
  n.ip[2] = c;
  n.ip[3] = d;
  n.port = port;
  return n;
}

bool NetAddr::unspecified() const {
  size_t n = v6 ? 16 : 4;
  return std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

std::string NetAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return v6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

// Splits without resolving; an empty host, as in ":53", is left to the caller. In "[::1]:53" the
// bracket closes at index 4, giving host "::1" and port "53".
Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hostport) {
  std::string_view host, port;
  if (hostport.starts_with('[')) {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':')
      return fail(fmt::format("address {}: missing port in address", hostport));
    host = hostport.substr(1, end - 1);
    port = hostport.substr(end + 2);
  } else {
    // Splitting at the last colon turns a bare "::1:53" into host "::1"; the colons left in it
    // show that the brackets are missing.
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port in address", hostport));
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return fail(fmt::format("address {}: too many colons in address", hostport));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" fails,
  // and so does "65536".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return fail(fmt::format("address {}: invalid port", hostport));
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

namespace {

Result<std::vector<NetAddr>> lookup(const std::string& host, int family) {
  initSockets();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const bool unknown = unknownHostError(rc);
    if (unknown || family != AF_UNSPEC) return fail(fmt::format("lookup {}: no such host", host));
    return fail(fmt::format("lookup {}: resolver error {}", host, rc));
  }
  std::vector<NetAddr> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.push_back(fromSockaddr(ai->ai_addr));
  freeaddrinfo(list);
  if (out.empty()) return fail(fmt::format("lookup {}: no such host", host));
  return out;
}

}  // namespace

Result<std::vector<NetAddr>> lookupHost(const std::string& host) { return lookup(host, AF_UNSPEC); }

Result<NetAddr> resolveUDP4(std::string_view hostport) {
  const auto [host, port] = VESK_TRY(splitHostPort(hostport));
  if (host.empty()) return fail(fmt::format("address {}: missing host", hostport));
  // An IPv6 literal arrives here without its brackets; its colons give it away before a pointless
  // IPv4 lookup.
  if (host.find(':') != std::string::npos) return fail(fmt::format("address {}: no suitable address", host));
  NetAddr a = VESK_TRY(lookup(host, AF_INET)).front();
  a.port = port;
  return a;
}

Socket::~Socket() { close(); }

// The source is left at kInvalid, so only one of the two destructors closes the handle; the
// deadline is copied along.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kInvalid)), deadline_(other.deadline_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, kInvalid);
    deadline_ = other.deadline_;
  }
  return *this;
}

void Socket::close() {
  if (fd_ != kInvalid) closeNativeSocket(native(fd_));
  fd_ = kInvalid;
}

Result<> Socket::wait(bool forWrite, std::string_view op) const {
  using namespace std::chrono;
  for (;;) {
    long long ms = -1;
    if (deadline_) {
      ms = ceil<milliseconds>(*deadline_ - Clock::now()).count();
      if (ms <= 0) return fail(fmt::format("{}: i/o timeout", op));
    }
    const int n = waitNativeSocket(native(fd_), forWrite, ms);
    if (n < 0) return fail(errText(op, lastSocketError()));
    if (n > 0) return {};
  }
}

Result<Socket> Socket::dialTCP(std::string_view hostport, std::chrono::milliseconds limit) {
  std::string op = fmt::format("dial tcp {}", hostport);
  const auto [host, port] = VESK_TRY(splitHostPort(hostport));
  auto addrs = lookupHost(host);
  if (!addrs) return std::unexpected(prefixed(op + ": ", addrs.error()));
  auto deadline = Clock::now() + limit;
  std::string lastErr;
  for (NetAddr addr : *addrs) {
    addr.port = port;
    Socket s(VESK_TRY(openSocket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_storage ss;
    SockLen len = 0;
    toSockaddr(addr, ss, len);
    if (::connect(native(s.fd_), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = lastSocketError();
      if (!connectPending(e)) {
        lastErr = errText(op, e);
        continue;
      }
      s.setDeadline(deadline);
      if (auto w = s.wait(true, op); !w) {
        lastErr = w.error().text;
        break;  // the time is used up
      }
      int soErr = 0;
      SockLen soLen = sizeof soErr;
      getsockopt(native(s.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen);
      if (soErr != 0) {
        lastErr = errText(op, soErr);
        continue;
      }
      s.clearDeadline();
    }
    return s;
  }
  return fail(lastErr);
}

Result<Socket> Socket::dialUDP(const NetAddr& remote) {
  Socket s(VESK_TRY(openSocket(remote.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  sockaddr_storage ss;
  SockLen len = 0;
  toSockaddr(remote, ss, len);
  if (::connect(native(s.fd_), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail(errText("dial udp " + remote.str(), lastSocketError()));
  return s;
}

Result<Socket> Socket::listenUDP(const NetAddr& local) {
  Socket s(VESK_TRY(openSocket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  sockaddr_storage ss;
  SockLen len = 0;
  toSockaddr(local, ss, len);
  if (::bind(native(s.fd_), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail(errText("listen udp " + local.str(), lastSocketError()));
  return s;
}

Result<Socket> Socket::listenTCP(const NetAddr& local) {
  Socket s(VESK_TRY(openSocket(local.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  sockaddr_storage ss;
  SockLen len = 0;
  toSockaddr(local, ss, len);
  if (::bind(native(s.fd_), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(native(s.fd_), SOMAXCONN) != 0)
    return fail(errText("listen tcp " + local.str(), lastSocketError()));
  return s;
}

Result<> Socket::writeAll(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = ::send(native(fd_), reinterpret_cast<const char*>(data.data() + done), static_cast<int>(data.size() - done),
                    kSendFlags);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = lastSocketError();
    if (!socketWouldBlock(e)) return fail(errText("write", e));
    VESK_TRY(wait(true, "write"));
  }
  return {};
}

Result<> Socket::readFull(std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = ::recv(native(fd_), reinterpret_cast<char*>(buffer.data() + done), static_cast<int>(buffer.size() - done), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail(done == 0 ? "EOF" : "unexpected EOF");
    int e = lastSocketError();
    if (!socketWouldBlock(e)) return fail(errText("read", e));
    VESK_TRY(wait(false, "read"));
  }
  return {};
}

Result<> Socket::send(std::span<const uint8_t> data) {
  for (;;) {
    auto n = ::send(native(fd_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), kSendFlags);
    if (n >= 0) return {};
    int e = lastSocketError();
    if (!socketWouldBlock(e)) return fail(errText("write", e));
    VESK_TRY(wait(true, "write"));
  }
}

Result<size_t> Socket::receive(std::span<uint8_t> buffer) {
  for (;;) {
    auto n = ::recv(native(fd_), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int e = lastSocketError();
    if (datagramCut(e)) return buffer.size();
    if (!socketWouldBlock(e)) return fail(errText("read", e));
    VESK_TRY(wait(false, "read"));
  }
}

Result<> Socket::sendTo(std::span<const uint8_t> data, const NetAddr& to) {
  sockaddr_storage ss;
  SockLen len = 0;
  toSockaddr(to, ss, len);
  for (;;) {
    auto n = ::sendto(native(fd_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                      kSendFlags, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return {};
    int e = lastSocketError();
    if (!socketWouldBlock(e)) return fail(errText("write to " + to.str(), e));
    VESK_TRY(wait(true, "write"));
  }
}

Result<size_t> Socket::receiveFrom(std::span<uint8_t> buffer, NetAddr* from) {
  for (;;) {
    sockaddr_storage ss{};
    SockLen len = sizeof ss;
    auto n = ::recvfrom(native(fd_), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                        reinterpret_cast<sockaddr*>(&ss), &len);
    int e = n < 0 ? lastSocketError() : 0;
    if (n < 0 && datagramCut(e)) n = static_cast<int>(buffer.size());
    if (n >= 0) {
      if (from) *from = fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      return static_cast<size_t>(n);
    }
    if (!socketWouldBlock(e)) return fail(errText("read", e));
    VESK_TRY(wait(false, "read"));
  }
}

Result<NetAddr> Socket::localAddr() const {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (getsockname(native(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail(errText("getsockname", lastSocketError()));
  return fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace vesk
