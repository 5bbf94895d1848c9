#pragma once
// Plain POSIX socket helpers shared by the fakes (kept apart from the launcher's own socket
// layer, so that a fault there cannot hide itself in the tests).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <string>

namespace vesk::fakes::detail {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A socket of the given type bound to 127.0.0.1:port (0: any); throws on failure.
Fd bindLoopback(int type, int port);
// The same on the given IPv4 address.
Fd bindAddress(int type, const std::string& ip, int port);
int localPort(int fd);
sockaddr_in loopback(int port);
// Waits until fd is readable, at most the given time; false on time-out or stop.
bool waitReadable(int fd, std::chrono::milliseconds limit);
// Reads exactly n bytes within the limit (giving up early when stop is set).
bool readExact(int fd, void* buf, size_t n, const std::atomic<bool>& stop,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
bool writeAll(int fd, const void* buf, size_t n);
// Sleeps in small steps so that a stop is not held up.
void sleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stop);

}  // namespace vesk::fakes::detail
