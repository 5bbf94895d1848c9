#pragma once
// Judging one route as a whole: game server by UDP or HTTP, ping, every target, warnings.
#include <string>
#include <utility>

#include "check/state.h"
#include "config/config.h"

namespace vesk {

// Fills in result (its candidate already set). proxy: empty for direct, else "socks5://127.0.0.1:PORT".
void testRoute(CheckResult& result, const std::string& proxy, const std::string& server, const RemoteConfig& config);
// (ok, milliseconds)
std::pair<bool, double> quickReach(const std::string& proxy, const std::string& server);
// The game server's address and port as one text, an IPv6 address in brackets.
std::string serverEndpoint(const RemoteConfig& config);

}  // namespace vesk
