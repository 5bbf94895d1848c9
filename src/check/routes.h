#pragma once
// The table of routes: the identity of every route a check run can produce, kept in one place.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check/state.h"
#include "config/config.h"
#include "warp/warp.h"

namespace vesk {

Candidate directRoute();
// A node without an id is "node-" and its index in the configuration's whole node list.
Candidate nodeRoute(const Node& node, size_t index);
// One WARP entry point, reached over WireGuard with the account.
Candidate warpRoute(const RemoteConfig& config, const WarpAccount& account, const std::string& ip, int64_t port);
// The two WARP rows that are results only, never candidates: the registration failed, or no
// entry point answered.
Candidate warpRegistrationRoute(const RemoteConfig& config);
Candidate warpBlockedRoute(const RemoteConfig& config);

// A result with the route's identity, not yet tested; the error for a route that cannot be.
CheckResult routeResult(const Candidate& route, std::string error = {});

}  // namespace vesk
