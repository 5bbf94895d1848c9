#pragma once
// Core mode's protected folder and the reads it makes in the player's control folder. An elevated
// core mode keeps everything it writes in a folder that only administrators (root) can change and
// only its player can read, and opens nothing in the player's folders through a link.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk {

// True when this process runs as root (Linux) or with an elevated administrator token (Windows).
bool runningElevated();

// The account the elevated core mode works for: the user that pkexec names, else this process's
// own user (Linux, a numeric id); the user of the launcher process parentPid, else this process's
// own (Windows, a SID). Also the launcher's own account when called there.
std::string playerAccount(int64_t parentPid);

// The folder that holds one protected folder per player (no file-system access): a system folder
// in the release build; under the data directory's base once useTestProtectedBase has run.
std::filesystem::path protectedBase();
// Test programs and test launchers: the protected folders go under the data directory's base as
// it is when they are asked for, so that parallel tests never share one.
void useTestProtectedBase();

// Creates or checks the player's protected folder and returns its path. Its path holds no link,
// every folder on it belongs to root/Administrators and is writable by nobody else, and the
// folder itself is root's with access for the player's user id alone (mode 0700 and one access
// list entry), or carries exactly SYSTEM and Administrators full control and the player read;
// anything else is taken over and reset.
Result<std::filesystem::path> prepareProtectedFolder(const std::string& account);

// Reads a file of the player's, of at most limit bytes, for an elevated core mode. It must lie
// inside dataFolder (the player's data folder, which the player must own), be reached from there
// through no link or reparse point, and be a regular file that the player owns, as seen before it
// is opened (a device node is never opened). Errors name the file, never what it holds.
Result<std::string> readPlayerFile(const std::filesystem::path& dataFolder, const std::filesystem::path& file,
                                   size_t limit, const std::string& account);

// What tells one file of a name from a later one: its identity and its change time. Empty when
// nothing (or a link) is there.
struct FileStamp {
  uint64_t id = 0;
  int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> fileStampNoFollow(const std::filesystem::path& folder, std::string_view name);

}  // namespace vesk
