#pragma once
// Judging one route as a whole: game server by UDP or HTTP, ping, every target, warnings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "check/state.h"
#include "config/config.h"

namespace vesk {

// The route's verdict, given while targets that cannot change it may still be under way.
using VerdictFn = std::function<void(const CheckResult&)>;

// Fills in result (its candidate already set) and returns once every part has finished.
// proxyPort: a probe core's local SOCKS5 port, none for the direct route. onVerdict is called
// once, as soon as the game server's parts are in (the UDP samples, the info page unless UDP
// answered, and for a route the server answered the required targets): its copy has OK, the
// ping, jitter, loss and warning of the whole test, and the targets still under way marked Running.
void testRoute(CheckResult& result, std::optional<uint16_t> proxyPort, const std::string& server,
               const RemoteConfig& config, const VerdictFn& onVerdict = {});
// (ok, milliseconds). source: the route id, whose query budget the UDP query takes.
std::pair<bool, double> quickReach(const std::string& source, std::optional<uint16_t> proxyPort,
                                   const std::string& server);
// The game server's address and port as one text, an IPv6 address in brackets.
std::string serverEndpoint(const RemoteConfig& config);

}  // namespace vesk
