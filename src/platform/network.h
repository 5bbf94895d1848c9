#pragma once
// What the network needs of the system: ICMP echo, routes on the TUN interface and who holds a
// loopback listener (network_windows.cpp, network_posix.cpp).
#include <chrono>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace vesk {

struct PingReply {
  bool ok = false;
  double ms = 0;
};
PingReply icmpPing(const std::string& address, std::chrono::milliseconds timeout);

// Adds a route to a prefix through the TUN interface; an existing route counts as added.
Result<> addTunRoute(const std::string& prefix, const std::string& interfaceName);

// True when the TCP listener on 127.0.0.1:port belongs to process pid: a probe core is ready only
// when the port it answers on is its own, not another program's that happens to hold it.
bool listensOn(int64_t pid, int port);

}  // namespace vesk
