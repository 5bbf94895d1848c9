// "core.json" as the launcher reads it from the control directory while core mode writes it.
#include <fstream>

#include "core/tunnel.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::useTempDataDir();
  static const bool once = [] {
    vesk::setControlDir();
    std::filesystem::create_directories(vesk::controlDir());
    return true;
  }();
  (void)once;
  std::ofstream(vesk::controlDir() / "core.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto f = vesk::readCoreFile();
  if (!f && f.error().text.empty()) vesk::fuzz::broken("an unreadable core.json without a reason");
  return 0;
}
