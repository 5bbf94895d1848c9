#pragma once
// Files the release tool makes for itself: a folder of its own under the temporary folder, and new
// files created only where nothing stands yet. The temporary folder is shared with every account,
// so a name there is never trusted: another account could have planted a link under it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace vesk {

// A fresh folder (mkdtemp: mode 0700, a name nobody could guess), removed with everything in it.
// path() is empty when it could not be made.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-release.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates the file with the bytes; fails when anything, a link included, already has its name.
inline Result<> writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(path.string() + ": не удалось создать (файл уже есть?)");
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (::close(fd) != 0 || !written) return fail(path.string() + ": не удалось записать");
  return {};
}

}  // namespace vesk
