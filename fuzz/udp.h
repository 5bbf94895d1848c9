#pragma once
// A UDP peer on 127.0.0.1 for the datagram fuzz targets: it sends the input and then one
// datagram that the reader accepts, so that each run ends at once instead of at a deadline.
#include <span>
#include <string_view>

#include "net/socket.h"

namespace vesk::fuzz {

class UdpPeer {
 public:
  UdpPeer() : sock_(*Socket::listenUDP(NetAddr::ipv4(127, 0, 0, 1, 0))), addr_(*sock_.localAddr()) {}
  const NetAddr& addr() const { return addr_; }
  void send(std::string_view bytes, const NetAddr& to) {
    (void)sock_.sendTo(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), to);
  }

 private:
  Socket sock_;
  NetAddr addr_;
};

}  // namespace vesk::fuzz
