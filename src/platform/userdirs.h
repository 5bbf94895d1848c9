#pragma once
// The user's folders and the system's name, for files saved for the user and the support
// report (desktop_windows.cpp, desktop_posix.cpp).
#include <filesystem>
#include <string>

namespace vesk {

// Where a file saved for the user goes: the Downloads folder, else the desktop; empty when
// neither exists.
std::filesystem::path userSaveDir();
// The system's name and version.
std::string osVersion();

}  // namespace vesk
