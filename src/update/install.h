#pragma once
// Per-user installation, shortcuts, uninstall entry and removal.
namespace vesk {

// True when the installed copy has been started and this process should end.
bool ensureInstalled();
// Deletes set-aside executables ("<name>.<n>.old") beside the executable.
void cleanupOldBinaries();
void doUninstall();

}  // namespace vesk
