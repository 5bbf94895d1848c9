#pragma once
// The routing core's TUN configuration ("tun.json"): only the game platform's networks, the public
// DNS servers and the game server enter the tunnel.
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "singbox/candidate.h"
#include "util/result.h"

namespace vesk {

// The TUN interface's name; core mode adds its routes on it too.
inline constexpr const char* kTunInterface = "VESK";
// The fake-address range of the core's DNS server, the first network the tunnel captures.
inline constexpr const char* kFakeRange = "198.18.0.0/15";

// "a.b.c.0/24" for an IPv4 address (also in its IPv4-mapped IPv6 form); empty for anything else.
std::string subnet24(const std::string& address);

// The distinct /24 networks of every host as every server answers it; all pairs are asked at
// once, so the call lasts about 3 s at most. No defined order.
std::vector<std::string> resolveProxyNets(const std::vector<std::string>& hosts,
                                          const std::vector<std::string>& servers);

// The TUN inbound's route_address list: the fake range, public DNS, game server, configured
// and resolved networks, in that order, without empties and repeats.
std::vector<std::string> buildRouteAddress(const RemoteConfig& config, const std::vector<std::string>& nets);

// The TUN configuration as JSON text (keys sorted, two-space indentation) with the routing
// settings of config; fails when the candidate's outbound is no JSON object.
Result<std::string> buildTunConfig(const Candidate& candidate, const RemoteConfig& config,
                                   const std::filesystem::path& logPath, const std::vector<std::string>& routeAddress);

}  // namespace vesk
