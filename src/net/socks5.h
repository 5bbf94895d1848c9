#pragma once
// The client side of a SOCKS5 UDP association: the control connection and the relay's address.
#include <cstdint>

#include "net/socket.h"
#include "util/result.h"

namespace vesk {

struct Socks5Association {
  Socket ctrl;    // the association lives while this connection stays open
  NetAddr relay;  // where datagrams for the proxy go
};

// Negotiates UDP ASSOCIATE (no authentication) with the proxy at 127.0.0.1:proxyPort: connect
// within 3 s, the whole negotiation within 5 s. An unspecified or unresolvable relay address is
// taken to be 127.0.0.1, since a local proxy reports its relay that way.
Result<Socks5Association> socks5UdpAssociate(uint16_t proxyPort);

}  // namespace vesk
