#pragma once
// Finding the RedM executable and starting it.
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk {

// The game executable's path from the setting, the standard install place or the protocol
// handler, or empty.
std::string findRedM();
// True for an existing file (not a folder) named redm*.exe, ignoring case.
bool validRedM(const std::string& path);
// The path that the RedM protocol handler names; empty where there is no registry.
std::string redmFromRegistry();
// The executable path in a protocol-handler command text, or empty.
std::string redmFromCommand(const std::string& command);
// A disk search; empty when nothing was found. May take minutes.
std::string scanForRedM();
// The first "RedM.exe" below root, no deeper than limit separators below it; empty if none.
std::string scanDir(const std::string& root, int limit);
Result<> launchRedM();

// True when a game process (name starting "redm", or "rdr2.exe", ignoring case) runs.
bool gameRunning();
// The name test of gameRunning for one executable file name.
bool isGameName(std::string_view name);

}  // namespace vesk
