// The configuration merge over the built-in record, as done for the cached and fetched copies.
#include "config/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = vesk::fuzz::text(data, size);
  auto config = vesk::parseConfig(&bytes);
  if (config) {
    // Placeholders are filled from the merged values, whatever they hold.
    (void)config->expand(bytes.substr(0, 256));
    for (const auto& node : config->Nodes) (void)node.Outbound.size();
  } else if (config.error().text.empty()) {
    vesk::fuzz::broken("a refused configuration without a reason");
  }
  return 0;
}
