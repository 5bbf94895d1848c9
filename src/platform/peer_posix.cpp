#include "platform/peer.h"

#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vesk {
namespace {

// The owner of the socket from `from` to `to` in one of the kernel's socket tables.
std::optional<unsigned long> ownerIn(const char* table, const std::string& from, const std::string& to) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == from && remote == to) return uid;
  }
  return std::nullopt;
}

}  // namespace

// The kernel's tables of TCP sockets name each socket's owner: the client's socket has the peer's
// port as its local one and our port as its remote one (in the IPv6 table when the client used a
// socket of both families). A connection not found (gone already) does not pass.
bool peerIsOwnAccount(int peerPort, int localPort) {
  constexpr const char* kMapped = "0000000000000000FFFF0000";
  const std::string v4 = "0100007F";
  auto owner = ownerIn("/proc/net/tcp", fmt::format("{}:{:04X}", v4, peerPort), fmt::format("{}:{:04X}", v4, localPort));
  if (!owner)
    owner = ownerIn("/proc/net/tcp6", fmt::format("{}{}:{:04X}", kMapped, v4, peerPort),
                    fmt::format("{}{}:{:04X}", kMapped, v4, localPort));
  return owner && *owner == static_cast<unsigned long>(::geteuid());
}

}  // namespace vesk
