/*
 * Wraps the socket calls that the fakes share. Binding goes through bindAddress, which returns an
 * owning Fd or throws; the reading and sleeping helpers work in short steps and look at the
 * caller's stop flag between them, so that a fake's threads can be joined soon.
 */
#include "support/fakes/sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vesk::fakes::detail {

// Setting -1 makes a second call harmless, and keeps the destructor from closing a number the
// system may have given out again.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Fd bindLoopback(int type, int port) { return bindAddress(type, "127.0.0.1", port); }

Fd bindAddress(int type, const std::string& ip, int port) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  // Lets a fixed TCP port be bound again while old connections on it are still in TIME_WAIT.
  if (type == SOCK_STREAM) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::invalid_argument("not an IPv4 address: " + ip);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "bind");
  return fd;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // Also true on a hang-up or an error; the recv that follows tells them apart.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// On false, bytes read so far are already taken from the socket, so the stream cannot be resumed.
bool readExact(int fd, void* buf, size_t n, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (stop || std::chrono::steady_clock::now() > deadline) return false;
    if (!waitReadable(fd, std::chrono::milliseconds(50))) continue;
    ssize_t got = ::recv(fd, p + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // One call may take fewer than n bytes, hence the loop; MSG_NOSIGNAL turns a gone peer into a
    // false result instead of SIGPIPE.
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

void sleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + d;
  // The cast rounds down, so one millisecond is added: with 0.4 ms left it sleeps 1 ms instead of
  // spinning on 0.
  while (!stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             until - std::chrono::steady_clock::now()) +
                                             std::chrono::milliseconds(1)));
}

}  // namespace vesk::fakes::detail
