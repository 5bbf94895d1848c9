// The game's path in the protocol handler's command text (what reg.exe prints).
#include "fuzz.h"
#include "redm/redm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string command = vesk::fuzz::text(data, size);
  const std::string path = vesk::redmFromCommand(command);
  if (path.size() > command.size()) vesk::fuzz::broken("a path longer than the command");
  return 0;
}
