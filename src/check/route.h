#pragma once
// Judging one route as a whole: game server by UDP or HTTP, ping, every target, warnings.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "check/state.h"
#include "config/config.h"

namespace vesk {

// Fills in result (its candidate already set). proxyPort: a probe core's local SOCKS5 port, none
// for the direct route.
void testRoute(CheckResult& result, std::optional<uint16_t> proxyPort, const std::string& server,
               const RemoteConfig& config);
// (ok, milliseconds)
std::pair<bool, double> quickReach(std::optional<uint16_t> proxyPort, const std::string& server);
// The game server's address and port as one text, an IPv6 address in brackets.
std::string serverEndpoint(const RemoteConfig& config);

}  // namespace vesk
