#include "singbox/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "config/config.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr std::string_view kCoreExeName = "sing-box.exe";
#else
constexpr std::string_view kCoreExeName = "sing-box";
#endif
constexpr std::string_view kStage = "Загрузка ядра маршрутизации…";
constexpr uintmax_t kMinCoreSize = 1'048'576;
// The core is tens of megabytes; an archive that unpacks to more is no core release.
constexpr size_t kMaxUnpacked = 200'000'000;

// Serialises every ensureCore, downloads included, so that the check run and a tunnel start
// never fetch or unpack the core at the same time.
std::mutex gDownloadLock;

// A file of 1 MiB or less is a broken leftover, never a real core.
bool corePresent(const fs::path& exe) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(exe, ec);
  return !ec && size > kMinCoreSize;
}

// The elements of an archive path; both separators count, and empty elements are dropped.
std::vector<std::string_view> pathElements(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool wantedEntry(const std::string& base) {
  const std::string lower = toLowerAscii(base);
  return lower.ends_with(".exe") || lower.ends_with(".dll") || lower == "sing-box";
}

// A name that Windows takes as a plain file in the folder: no drive ("D:x.dll"), no stream
// ("x.exe:s"), no characters it reserves, and no device name (CON, NUL, COM1, …), which it reads
// as the device whatever the extension.
bool plainFileName(std::string_view name) {
  for (const char ch : name)
    if (static_cast<unsigned char>(ch) < 32 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos)
      return false;
  std::string stem = toLowerAscii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::array<std::string_view, 6> kDevices{"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return false;
  const bool port = stem.starts_with("com") || stem.starts_with("lpt");
  const std::string_view digit = std::string_view(stem).substr(std::min<size_t>(3, stem.size()));
  return !(port && (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3" ||
                    (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9')));
}

// The version names the core's folder, so it must be one plain folder name: no separators, no
// "." or "..", nothing a file system might read differently.
bool usableVersion(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return false;
  return std::ranges::all_of(version, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '-' || ch == '_' || ch == '+';
  });
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

fs::path coreDir(const RemoteConfig& config) { return dataDir() / "core" / config.Core.Version; }
fs::path coreDir() { return coreDir(*cfg()); }

fs::path coreBinary(const RemoteConfig& config) {
  if (const char* v = std::getenv("VESK_SINGBOX"); v && *v) return fs::path(v);
  return coreDir(config) / kCoreExeName;
}
fs::path coreBinary() { return coreBinary(*cfg()); }

fs::path coreArchive(const RemoteConfig& config) { return coreDir(config) / "archive"; }

std::string coreExeName() { return std::string(kCoreExeName); }

Result<fs::path> ensureCore(const RemoteConfig& config,
                            const std::function<void(const std::string&, double)>& progress) {
  std::lock_guard lock(gDownloadLock);
  if (const std::string& version = config.Core.Version; !usableVersion(version))
    return fail(fmt::format("недопустимая версия ядра: \"{}\"", version));
  const fs::path exe = coreBinary(config);
  const fs::path dir = coreDir(config);
  const bool named = exe != dir / kCoreExeName;  // VESK_SINGBOX: nothing to download
  if (corePresent(exe) && (named || fs::exists(coreArchive(config)))) return exe;

  std::error_code ec;
  fs::create_directories(dir, ec);

  const std::string stage(kStage);
  auto report = [&](double fraction) {
    if (progress) progress(stage, fraction);
  };
  std::optional<Error> last;
  for (const std::string& entry : config.Core.URLs) {
    const std::string url = config.expand(entry);
    report(0);
    auto bytes = downloadWithProgress(url, std::chrono::seconds(120), report);
    if (!bytes) {
      logf("core: {}: {}", url, bytes.error().text);
      last = bytes.error();
      continue;
    }
    if (config.Core.SHA256.empty() || !equalFoldAscii(sha256Hex(*bytes), config.Core.SHA256)) {
      last = Error{.text = "контрольная сумма архива не совпадает"};
      logf("core: {}: {}", url, last->text);
      continue;
    }
    if (auto r = extractCore(*bytes, dir); !r) {
      logf("core: распаковка {}: {}", url, r.error().text);
      last = r.error();
      continue;
    }
    if (!corePresent(exe)) {
      last = Error{.text = fmt::format("в архиве нет {}", kCoreExeName)};
      continue;
    }
    if (auto kept = writeFileAtomic(coreArchive(config), *bytes); !kept) {
      last = kept.error();
      continue;
    }
    logf("core: установлен sing-box {} из {}", config.Core.Version, url);
    return exe;
  }
  if (!last) last = Error{.text = "нет адресов загрузки ядра"};
  return std::unexpected(prefixed("не удалось загрузить ядро sing-box: ", *last));
}

Result<std::string> downloadWithProgress(const std::string& url, std::chrono::milliseconds timeout,
                                         const std::function<void(double)>& progress) {
  // Release downloads answer with a redirect to their storage, so redirects are followed.
  // The update server's or the core's address as configured; a redirect from there only to a public one.
  HttpClient client({.timeout = timeout, .proxyPort = {}, .followRedirects = true, .publicRedirects = true});
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", userAgent()}};
  std::string body;
  size_t total = 0;
  long badStatus = 0;
  bool tooBig = false;
  // libcurl hands the body over in pieces of at most 16 KiB, well inside the 64 KiB steps at
  // which progress and the size limit are checked.
  request.onData = [&](std::string_view chunk, const HttpResponse& head) {
    if (head.status != 200) {
      badStatus = head.status;
      return false;
    }
    body.append(chunk);
    total += chunk.size();
    if (head.contentLength > 0 && progress) progress(static_cast<double>(total) / static_cast<double>(head.contentLength));
    if (total > kMaxCoreDownload) {
      tooBig = true;
      return false;
    }
    return true;
  };
  auto response = client.send(request);
  if (badStatus != 0) return fail(fmt::format("HTTP {}", badStatus));
  if (tooBig) return fail("слишком большой файл");
  if (const HttpResponse answered = VESK_TRY(std::move(response)); answered.status != 200)
    return fail(fmt::format("HTTP {}", answered.status));
  return body;
}

Result<> extractCore(const std::string& archiveBytes, const fs::path& folder) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return fail("не удалось открыть архив");
  archive* a = reader.get();
  // The Windows core comes as a zip, the Linux one as a tar.gz.
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open_memory(a, archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK)
    return fail(fmt::format("архив: {}", archive_error_string(a) ? archive_error_string(a) : "не читается"));

  // Only files right inside the archive's one top folder, whatever its name, as the releases are
  // laid out; the folder is the first entry's.
  std::string top;
  size_t unpacked = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(fmt::format("архив: {}", archive_error_string(a) ? archive_error_string(a) : "повреждён"));
    const char* path = archive_entry_pathname_utf8(entry);
    if (!path) path = archive_entry_pathname(entry);
    if (!path) continue;
    const auto parts = pathElements(path);
    if (parts.empty()) continue;
    if (top.empty()) top = parts[0];
    if (archive_entry_filetype(entry) != AE_IFREG || parts.size() != 2 || parts[0] != top) continue;
    const std::string base(parts[1]);
    if (!wantedEntry(base)) continue;
    if (!plainFileName(base)) return fail(fmt::format("архив: недопустимое имя файла «{}»", base));

    std::string data;
    char buf[65536];
    while (true) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0)
        return fail(fmt::format("{}: {}", base, archive_error_string(a) ? archive_error_string(a) : "не читается"));
      unpacked += static_cast<size_t>(n);
      if (unpacked > kMaxUnpacked) return fail("архив: распакованные файлы больше 200 МБ");
      data.append(buf, static_cast<size_t>(n));
    }
    // Through a temporary twin: a half-written core larger than 1 MiB would pass for present.
    VESK_TRY(writeFileAtomic(folder / pathFromUtf8(base), data, fs::perms(0755)));
  }
}

}  // namespace vesk
