// The WARP registration service's answer to a new device.
#include "fuzz.h"
#include "http.h"
#include "util/json.h"
#include "warp/warp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread serves until the process ends.
  static vesk::fuzz::BodyServer& server = *new vesk::fuzz::BodyServer("/reg");
  static const bool once = (vesk::setWarpApi(server.base()), true);
  (void)once;
  server.body(vesk::fuzz::text(data, size));
  auto account = vesk::registerWarp("v0a2158");
  if (account) {
    if (account->AddressV4.empty()) vesk::fuzz::broken("an account without an address");
    if (!vesk::parseJson(vesk::warpEndpointJSON(*account, "warp-1", "162.159.192.1", 2408)))
      vesk::fuzz::broken("an endpoint that is no JSON");
  }
  return 0;
}
