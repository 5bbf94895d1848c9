#pragma once
// The check run: tests every candidate route and chooses Best and Selected.
#include <string>

namespace vesk {

// True when a new run was started, false when one was already running.
bool startCheck();
void runCheck();
void finishCheck(const std::string& error);

}  // namespace vesk
