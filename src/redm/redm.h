#pragma once
// Finding the RedM executable and starting it.
#include <string>

#include "util/result.h"

namespace vesk {

// The game executable's path, or empty.
std::string findRedM();
bool validRedM(const std::string& path);
// A disk search; empty when nothing was found.
std::string scanForRedM();
Result<> launchRedM();

}  // namespace vesk
