/*
 * Opens listening IPv4 TCP sockets on loopback and tests whether a connection can be made, over
 * either Winsock or POSIX calls. The helpers at the top hide the platform differences, so the code
 * below them is written once. Both entry points call startWinsock before creating a socket,
 * because Winsock rejects socket calls until it is initialised.
 */
#include "net/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace vesk {
namespace {

#ifdef _WIN32
using sock_t = SOCKET;
// INVALID_SOCKET has all bits set, so cast to intptr_t it becomes -1, the same empty value that
// fd_ starts with.
constexpr sock_t kNoSocket = INVALID_SOCKET;
void closeSock(sock_t s) { ::closesocket(s); }
int lastError() { return ::WSAGetLastError(); }
bool connectPending(int e) { return e == WSAEWOULDBLOCK; }
int pollSockets(WSAPOLLFD* fds, ULONG n, int ms) { return ::WSAPoll(fds, n, ms); }
using pollfd_t = WSAPOLLFD;
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}
bool setNonBlocking(sock_t s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
#else
using sock_t = int;
constexpr sock_t kNoSocket = -1;
void closeSock(sock_t s) { ::close(s); }
int lastError() { return errno; }
bool connectPending(int e) { return e == EINPROGRESS; }
int pollSockets(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }
using pollfd_t = pollfd;
void startWinsock() {}
// The current flags are read first and kept, since F_SETFL replaces the whole set.
bool setNonBlocking(sock_t s) { return ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
#endif

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Result<TcpListener> TcpListener::onLoopback() {
  startWinsock();
  const sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return fail(std::string("listen tcp 127.0.0.1:0: socket: ") + std::strerror(lastError()));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the system pick a port; getsockname then writes it into a, where the
  // return below reads it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved before closing, which may overwrite the last error.
    const int e = lastError();
    closeSock(s);
    return fail(std::string("listen tcp 127.0.0.1:0: ") + std::strerror(e));
  }
  return TcpListener(static_cast<intptr_t>(s), ntohs(a.sin_port));
}

TcpListener::TcpListener(TcpListener&& o) noexcept
    : fd_(std::exchange(o.fd_, static_cast<intptr_t>(kNoSocket))), port_(o.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  // Without this check a self-move would close the socket and then keep its dead descriptor.
  if (this != &o) {
    if (fd_ != static_cast<intptr_t>(kNoSocket)) closeSock(static_cast<sock_t>(fd_));
    fd_ = std::exchange(o.fd_, static_cast<intptr_t>(kNoSocket));
    port_ = o.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ != static_cast<intptr_t>(kNoSocket)) closeSock(static_cast<sock_t>(fd_));
}

bool tcpConnects(const std::string& ip, int port, std::chrono::milliseconds limit) {
  startWinsock();
  sockaddr_in a = loopback(port);
  // Replaces the loopback address; a host name or IPv6 text does not parse and gives false.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return false;
  const sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return false;
  bool ok = false;
  if (setNonBlocking(s)) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ok = true;
    } else if (connectPending(lastError())) {
      pollfd_t p{};
      p.fd = s;
      p.events = POLLOUT;
      // A timeout returns 0 and a failure -1. A result of 1 only means the attempt has ended,
      // perhaps refused, so SO_ERROR decides.
      if (pollSockets(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
      }
    }
  }
  closeSock(s);
  return ok;
}

}  // namespace vesk
