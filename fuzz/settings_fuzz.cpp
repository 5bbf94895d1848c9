// Loading "settings.json": whatever the file holds, the settings stay a record that saves as valid JSON.
#include <fstream>

#include "app/app.h"
#include "config/settings.h"
#include "fuzz.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::useTempDataDir();
  std::ofstream(vesk::dataDir() / "settings.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  vesk::loadSettings();
  const auto saved = vesk::settingsJSON(vesk::getSettings());
  auto doc = vesk::parseJson(saved);
  if (!doc || !doc->is_object() || doc->size() != 6) vesk::fuzz::broken("settings saved as something unreadable");
  return 0;
}
