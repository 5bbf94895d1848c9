#include "singbox/download.h"

#include "app/app.h"

namespace vesk {

std::filesystem::path coreDir() { return dataDir() / "core"; }
std::filesystem::path coreBinary() { return coreDir() / "sing-box"; }
Result<std::filesystem::path> ensureCore(const std::function<void(const std::string&, double)>&) {
  return fail("ядро ещё не собрано");
}
Result<std::string> downloadWithProgress(const std::string&, std::chrono::milliseconds,
                                         const std::function<void(double)>&) {
  return fail("загрузка ещё не собрана");
}
Result<> extractCore(const std::string&, const std::filesystem::path&) { return fail("распаковка ещё не собрана"); }

}  // namespace vesk
