#pragma once
// A route the launcher can take to the game server, with the routing core's object that carries it.
#include <string>

namespace vesk {

enum class RouteKind { Direct, Node, Warp };

struct Candidate {
  std::string ID;
  std::string Name;
  RouteKind Kind = RouteKind::Direct;
  std::string Region;
  std::string Detail;
  std::string Outbound;  // the routing core's outbound or endpoint object; empty for direct
  bool Endpoint = false;   // Outbound belongs in the core's "endpoints" list
};

}  // namespace vesk
