#include "check/route.h"

namespace vesk {

void testRoute(CheckResult&, const std::string&, const std::string&, const RemoteConfig&) {}
std::pair<bool, double> quickReach(const std::string&, const std::string&) { return {}; }
std::string serverEndpoint(const RemoteConfig& config) {
  return config.Server.Address + ":" + std::to_string(config.Server.Port);
}

}  // namespace vesk
