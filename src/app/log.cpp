#include "app/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "util/logsink.h"
#include "util/timefmt.h"

namespace vesk {
namespace {
std::mutex gLogLock;
std::FILE* gLogFile = nullptr;
constexpr std::uintmax_t kRotateAbove = 4'194'304;
// The floors below write through the sink from the program's start, before any log is opened,
// just as a line of this file's own is mirrored then.
[[maybe_unused]] const bool gSinkSet = (setLogSink(&logLine), true);
}  // namespace

void openLog(std::string_view name) {
  openLogFile(dataDir() / "logs" / std::filesystem::path(std::u8string(name.begin(), name.end())));
}

void openLogFile(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size > kRotateAbove) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);
  }
  // Not inheritable ("N", "e"): a child such as the game, which runs for hours, must not hold the log.
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"abN");
#else
  std::FILE* file = std::fopen(path.c_str(), "abe");
#endif
  std::lock_guard lock(gLogLock);
  if (gLogFile) std::fclose(gLogFile);
  gLogFile = file;
}

void logLine(std::string_view message) {
  std::string line = logStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  const char* debug = std::getenv("VESK_DEBUG");
  std::lock_guard lock(gLogLock);
  // The mirror first: whoever sees a line in the file can rely on it being mirrored already.
  if (debug && *debug) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (gLogFile) {
    std::fwrite(line.data(), 1, line.size(), gLogFile);
    std::fflush(gLogFile);
  }
}

}  // namespace vesk
