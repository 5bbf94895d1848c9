#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace vesk {

std::filesystem::path dataBaseDir() {
  namespace fs = std::filesystem;
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return v;
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return v;
  if (const char* v = std::getenv("HOME"); v && *v) return fs::path(v) / ".cache";
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

std::filesystem::path currentExePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

int64_t currentPid() { return ::getpid(); }

bool acquireInstanceLock() { return true; }

}  // namespace vesk
