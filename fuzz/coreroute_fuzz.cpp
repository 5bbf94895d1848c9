// The player's "warp.json" as an elevated core mode builds a WARP route from it: whatever the file
// holds, the route is refused or is a WireGuard endpoint of the fixed members only.
#include <set>

#include "config/config.h"
#include "core/coreconfig.h"
#include "fuzz.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk::RemoteConfig config = vesk::parseConfig(nullptr).value();
  const std::string text = vesk::fuzz::text(data, size);
  auto route = vesk::trustedRoute("warp:warp-162.159.192.1-2408", config,
                                  [&] { return vesk::Result<std::string>(text); });
  if (!route) {
    if (route.error().text.empty()) vesk::fuzz::broken("a refused route without a reason");
    return 0;
  }
  const auto endpoint = vesk::parseJson(route->Outbound);
  if (!endpoint || !endpoint->is_object()) vesk::fuzz::broken("an endpoint that is no JSON object");
  std::set<std::string> members;
  for (const auto& [key, value] : endpoint->items()) members.insert(key);
  const std::set<std::string> fixed{"address", "mtu", "peers", "private_key", "system", "tag", "type"};
  if (members != fixed || (*endpoint)["system"] != false || (*endpoint)["peers"].size() != 1)
    vesk::fuzz::broken("an endpoint with members of the file's choosing");
  if ((*endpoint)["peers"][0]["address"] != "162.159.192.1" || (*endpoint)["peers"][0]["port"] != 2408)
    vesk::fuzz::broken("a peer other than the signed entry point");
  return 0;
}
