// "warp.json", the stored WARP registration; a file that does not hold one makes the launcher
// register anew, which this registration service refuses at once.
#include <fstream>

#include "app/app.h"
#include "fuzz.h"
#include "util/json.h"
#include "warp/warp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::useTempDataDir();
  static const bool once = (vesk::setWarpApi("http://127.0.0.1:1"), true);
  (void)once;
  std::ofstream(vesk::dataDir() / "warp.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto account = vesk::loadOrRegisterWarp();
  if (account) {
    if (account->PrivateKey.empty() || account->AddressV4.empty()) vesk::fuzz::broken("an account without key or address");
    // Whatever the file held, the routing core gets a well-formed endpoint object.
    if (!vesk::parseJson(vesk::warpEndpointJSON(*account, "warp-1", "162.159.192.1", 2408)))
      vesk::fuzz::broken("an endpoint that is no JSON");
  }
  return 0;
}
