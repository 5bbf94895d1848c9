// "latest.yml", the release description of the update server in its YAML form.
#include "fuzz.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = vesk::parseLatestYML(vesk::fuzz::text(data, size));
  if (info && (info->Version.empty() || info->File.empty())) vesk::fuzz::broken("a description without version or file");
  return 0;
}
