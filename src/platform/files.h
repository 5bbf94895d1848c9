#pragma once
// Whole-file reads and writes. A write goes through a temporary twin in the same folder and a
// rename, so that a crash or a concurrent reader never sees half a file; the rename's rules are
// the system's (renameReplacing), so the whole stays here (files.cpp, for both systems).
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk {

Result<std::string> readFile(const std::filesystem::path& path);

// perms: 0644 for ordinary files, 0600 for files holding secrets.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                         std::filesystem::perms perms = std::filesystem::perms(0644));

}  // namespace vesk
