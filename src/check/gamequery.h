#pragma once
// The game server's UDP "getinfo" query, directly or through a SOCKS5 relay.
#include <utility>

namespace vesk {

// A direct query of the configured server: (ok, milliseconds).
std::pair<bool, double> livePing();

}  // namespace vesk
