#include "platform/files.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "platform/process.h"
#include "platform/system.h"

namespace vesk {

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("не удалось открыть {}", pathToUtf8(path)));
  // A failed read (a process gone while its /proc file is read, a disk error) throws from
  // inside the stream buffer whatever the stream's exception mask says.
  try {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) return data;
  } catch (const std::ios_base::failure&) {
  }
  return fail(fmt::format("не удалось прочитать {}", pathToUtf8(path)));
}

Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".{}.{}.tmp", currentPid(), counter++);
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("не удалось создать {}", pathToUtf8(tmp)));
    // Narrowed before the data goes in, so that a secret is never readable by others.
    fs::permissions(tmp, perms, fs::perm_options::replace, ec);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return fail(fmt::format("не удалось записать {}", pathToUtf8(tmp)));
    }
  }
  if (auto renamed = renameReplacing(tmp, path); !renamed) {
    fs::remove(tmp, ec);
    return std::unexpected(prefixed(fmt::format("не удалось записать {}: ", pathToUtf8(path)), renamed.error()));
  }
  return {};
}

}  // namespace vesk
