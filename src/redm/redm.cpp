#include "redm/redm.h"

namespace vesk {

std::string findRedM() { return {}; }
bool validRedM(const std::string&) { return false; }
std::string scanForRedM() { return {}; }
Result<> launchRedM() { return fail("RedM не найден"); }

}  // namespace vesk
