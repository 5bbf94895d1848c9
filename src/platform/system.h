#pragma once
// The system under every module: which target this is, the environment, where the data folder
// lives, paths as UTF-8 text, and the file operations whose rules differ between Windows and Linux
// (system_windows.cpp, system_posix.cpp).
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk {

// True in the Windows build. Shared code asks it only for data that differs by platform, such
// as which release archive of the routing core the build can run.
#ifdef _WIN32
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

// The folder the data directory lives under: LOCALAPPDATA, else the per-user cache
// folder, else the temporary-files folder.
std::filesystem::path dataBaseDir();
// An environment variable as UTF-8 text, empty when unset. Use this rather than std::getenv,
// which gives Windows values in the ANSI code page.
std::string getEnv(const std::string& name);

// Paths from and to UTF-8 text. Never hand a std::string to std::filesystem::path directly:
// on Windows that reads it in the ANSI code page and mangles every non-Latin folder name
// (a Russian user name in LOCALAPPDATA, for one).
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// UTF-16 only at Windows API calls; UTF-8 everywhere else.
std::wstring toWide(const std::string& utf8);
std::string fromWide(const std::wstring& utf16);
#endif

// Renames from over to. On Windows a replacing rename fails while a reader has the target
// open, even with delete sharing, so it is retried for about a second before it fails.
[[nodiscard]] Result<> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// A symbolic link, junction or other reparse point: the disk search never enters one.
bool isLinkOrReparsePoint(const std::filesystem::path& path);

}  // namespace vesk
