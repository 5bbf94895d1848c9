#include "core/coremode.h"

#include "app/log.h"

namespace vesk {

void runCore(const std::string&, const std::string&, const std::string&, int64_t) {
  logf("core: режим ядра ещё не собран");
}

}  // namespace vesk

namespace vesk {
bool gameRunning() { return false; }
}  // namespace vesk
