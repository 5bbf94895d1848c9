// "latest.json", the release description as the update check fetches it ("latest.yml" is
// missing on this server, so a refused description ends the check).
#include "config/config.h"
#include "fuzz.h"
#include "http.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread serves until the process ends.
  static vesk::fuzz::BodyServer& server = *new vesk::fuzz::BodyServer("/latest.json");
  static const bool once = [] {
    auto config = vesk::parseConfig(nullptr);
    config->Update.Base = server.base();
    vesk::publishConfig(*config, "встроенный");
    return true;
  }();
  (void)once;
  server.body(vesk::fuzz::text(data, size));
  auto info = vesk::fetchUpdateInfo();
  if (info && (info->Version.empty() || info->URL.empty())) vesk::fuzz::broken("a description without version or address");
  return 0;
}
