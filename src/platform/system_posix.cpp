// Linux system facilities: the data folder's base, the environment, renames and links.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/search_posix.h"
#include "platform/system.h"

namespace vesk {
namespace fs = std::filesystem;

fs::path dataBaseDir() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return v;
  // The per-user cache folder as the desktop defines it; a relative XDG value is invalid.
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v == '/') return v;
  if (const char* v = std::getenv("HOME"); v && *v) return fs::path(v) / ".cache";
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

Result<> renameReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoText(errno));
  return {};
}

bool isLinkOrReparsePoint(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace vesk
