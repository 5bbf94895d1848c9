/*
 * Builds the identity of each kind of route as plain data; only the ID ties a route to its pending
 * entry, its result and its registry entry, so the ID formats matter beyond display.
 */
#include "check/routes.h"

#include <fmt/format.h>

#include <utility>

namespace vesk {

// Run lists the pending direct route under the literal "direct" and removes it by comparing IDs,
// so the two must stay equal.
Candidate directRoute() {
  return {.ID = "direct", .Name = "Напрямую", .Kind = RouteKind::Direct, .Region = "", .Detail = "Без прокси", .Outbound = "",
          .Endpoint = false};
}

Candidate nodeRoute(const Node& node, size_t index) {
  // The index counts disabled nodes too: an unnamed third entry is "node-2" whether or not the
  // first two are in use.
  return {.ID = node.ID.empty() ? fmt::format("node-{}", index) : node.ID,
          .Name = node.Name,
          .Kind = RouteKind::Node,
          .Region = node.Region,
          .Detail = "Сервер Vesk",
          .Outbound = node.Outbound,
          .Endpoint = node.Kind == "endpoint"};
}

Candidate warpRoute(const RemoteConfig& config, const WarpAccount& account, const std::string& ip, int64_t port) {
  return {.ID = fmt::format("warp-{}-{}", ip, port),
          .Name = config.Warp.Name,
          .Kind = RouteKind::Warp,
          .Region = "CF",
          .Detail = fmt::format("{}:{}", ip, port),
          .Outbound = warpEndpointJSON(account, "warp", ip, port),
          .Endpoint = true};
}

Candidate warpRegistrationRoute(const RemoteConfig& config) {
  return {.ID = "warp", .Name = config.Warp.Name, .Kind = RouteKind::Warp, .Region = "", .Detail = "Регистрация",
          .Outbound = "", .Endpoint = false};
}

Candidate warpBlockedRoute(const RemoteConfig& config) {
  return {.ID = "warp", .Name = config.Warp.Name, .Kind = RouteKind::Warp, .Region = "", .Detail = "Все точки входа",
          .Outbound = "", .Endpoint = false};
}

// OK stays false and Targets nullopt until a test fills them in.
CheckResult routeResult(const Candidate& route, std::string error) {
  CheckResult r;
  r.Cand = route;
  r.Error = std::move(error);
  return r;
}

}  // namespace vesk
