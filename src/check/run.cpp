#include "check/run.h"

namespace vesk {

bool startCheck() { return false; }
void runCheck() {}
void finishCheck(const std::string&) {}

}  // namespace vesk
