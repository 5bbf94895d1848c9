#pragma once
// Process-wide values fixed at start, before any other thread runs.
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kVersion = "1.5.1";

// "VESK-Launcher/" followed by the version.
const std::string& userAgent();

// Computes the data directory and the executable path and creates "logs", "run" and "core".
void initPaths();
// Computes them only: an elevated core mode creates nothing in the player's folders.
void computePaths();
const std::filesystem::path& dataDir();
const std::filesystem::path& exePath();
std::filesystem::path runDir();

}  // namespace vesk
