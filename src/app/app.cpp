#include "app/app.h"

#include "platform/process.h"
#include "platform/system.h"

namespace vesk {
namespace {
std::filesystem::path gDataDir;
std::filesystem::path gExePath;
}  // namespace

const std::string& userAgent() {
  static const std::string agent = "VESK-Launcher/" + std::string(kVersion);
  return agent;
}

void computePaths() {
  gDataDir = dataBaseDir() / "VESK Launcher";
  gExePath = currentExePath();
}

void initPaths() {
  computePaths();
  std::error_code ec;
  for (const char* sub : {"logs", "run", "core"}) std::filesystem::create_directories(gDataDir / sub, ec);
  // It holds node credentials and the WARP key: the owner's alone, also when an older version made
  // it open to all. On Windows the per-user folder already is.
  if (!kWindowsBuild)
    std::filesystem::permissions(gDataDir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

const std::filesystem::path& dataDir() { return gDataDir; }
const std::filesystem::path& exePath() { return gExePath; }
std::filesystem::path runDir() { return gDataDir / "run"; }

}  // namespace vesk
