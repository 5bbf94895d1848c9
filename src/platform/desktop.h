#pragma once
// The desktop and the installed launcher's place in it: links and folders opened for the user,
// message boxes, shortcuts, the registry, removal after exit, the file dialog and the app window's
// browser (desktop_windows.cpp, desktop_posix.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace vesk {

void openURL(const std::string& url);
void openFolder(const std::filesystem::path& path);
void messageBox(const std::string& title, const std::string& text);

// A shortcut on the user's desktop and in the start menu (Windows: "<Name>.lnk" made through
// WScript.Shell; Linux: "<Name>.desktop"). A folder the system does not report is skipped.
struct Shortcut {
  std::string Name;
  std::filesystem::path Target;
  std::filesystem::path WorkDir;
  std::string Description;
};
[[nodiscard]] Result<> makeShortcuts(const Shortcut& shortcut);
void removeShortcuts(const std::string& name);

// Values under a per-user registry key, written in order through reg.exe; failures are
// ignored. Linux has no registry: both do nothing there.
struct RegValue {
  std::string Name;
  std::string Type;  // "REG_SZ", "REG_DWORD"
  std::string Data;
};
void writeRegistryValues(const std::string& key, const std::vector<RegValue>& values);
void deleteRegistryKey(const std::string& key);
// The default value of a registry key given as "HKCU\..." or "HKCR\...", read through the
// registry API; empty when the key or value is missing, and always on Linux.
std::string registryDefault(const std::string& key);

// Removes the folders with all their content once this process has ended; returns at once.
void removeAfterExit(const std::vector<std::filesystem::path>& folders);

// The desktop's open-file dialog; waits for the user. Returns what the dialog wrote (the chosen
// file's path, perhaps with a line break), empty when the user cancelled, or an error when no
// dialog could be shown.
struct FileFilter {
  std::string Label;
  std::string Pattern;  // a file name or a wildcard such as "*.exe"
};
[[nodiscard]] Result<std::string> openFileDialog(const std::string& title, const std::filesystem::path& startDir,
                                                 const std::vector<FileFilter>& filters);

// The app window's browser: full path of the first candidate found, or empty.
std::filesystem::path findBrowser();

}  // namespace vesk
