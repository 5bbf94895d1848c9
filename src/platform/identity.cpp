// Process identity, shared by both targets.
#include "platform/process.h"
#include "util/strings.h"

namespace vesk {

bool processRuns(int64_t pid, std::string_view exeName) {
  return !exeName.empty() && processAlive(pid) && equalFoldAscii(processName(pid), exeName);
}

}  // namespace vesk
