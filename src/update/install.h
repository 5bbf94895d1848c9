#pragma once
// Per-user installation, shortcuts, uninstall entry and removal, and the safe replacement of a
// file (even a running executable) that installation and self-update share.
#include <filesystem>
#include <functional>

#include "util/result.h"

namespace vesk {

// LOCALAPPDATA\Programs\VESK Launcher; empty without LOCALAPPDATA.
std::filesystem::path installDir();
// "VESK Launcher.exe" in the install folder.
std::filesystem::path installExe();
// Equal after lexical normalisation ignoring letter case, or the same file on disk.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);
// Copies through a staged "<target>.new" and replaceFile.
Result<> copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
// Moves newFile onto target, setting an existing target aside as "<target>.<ns>.old";
// up to 40 attempts 250 ms apart. Returns where the old target went, empty when there was none.
Result<std::filesystem::path> replaceFile(const std::filesystem::path& newFile,
                                          const std::filesystem::path& target);
// Deletes set-aside executables ("<name>.<n>.old") beside the executable.
void cleanupOldBinaries();

// True when the installed copy has been started and this process should end. quitRunning asks a
// launcher that is already running to quit before its file is replaced.
bool ensureInstalled(const std::function<void()>& quitRunning);
// Makes the shortcuts when forced or when this version's marker is missing.
void ensureShortcuts(bool force);
void registerUninstall();
void doUninstall();

}  // namespace vesk
