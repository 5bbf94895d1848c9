#pragma once
// Plain TCP on the loopback interface: listeners that hold a system-chosen port, and a connect
// test with a deadline (free-port search and the probe cores' readiness).
#include <chrono>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace vesk {

// A listening socket on 127.0.0.1 with a port chosen by the system; closed when destroyed.
class TcpListener {
 public:
  static Result<TcpListener> onLoopback();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  int port() const { return port_; }

 private:
  TcpListener(intptr_t fd, int port) : fd_(fd), port_(port) {}
  intptr_t fd_ = -1;
  int port_ = 0;
};

// True when a TCP connection to ip:port opens within the limit; it is closed at once.
bool tcpConnects(const std::string& ip, int port, std::chrono::milliseconds limit);

}  // namespace vesk
