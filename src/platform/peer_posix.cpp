#include "platform/peer.h"

#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vesk {

// The kernel's table of IPv4 TCP sockets names each socket's owner: the client's socket has the
// peer's port as its local one and our port as its remote one. A connection not found (gone
// already) does not pass.
bool peerIsOwnAccount(int peerPort, int localPort) {
  const std::string local = fmt::format("0100007F:{:04X}", peerPort);
  const std::string remote = fmt::format("0100007F:{:04X}", localPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (from == local && to == remote) return uid == static_cast<unsigned long>(::geteuid());
  }
  return false;
}

}  // namespace vesk
