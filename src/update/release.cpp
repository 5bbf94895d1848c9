// The release description: versions, "latest.json" and "latest.yml" with their signatures, and
// the downloaded file's digest.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "config/config.h"
#include "net/http.h"
#include "update/internal.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace vesk {
namespace {

constexpr size_t kDescriptionLimit = 1'048'576;
constexpr auto kDescriptionTimeout = std::chrono::seconds(10);
constexpr size_t kMaxYamlLine = 65'536;

int64_t versionComponent(std::string_view part) {
  part = part.substr(0, part.find('-'));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Result<> decodeInfo(const Json& j, UpdateInfo& info) {
  const JsonField fields[] = {
      {"version", [&](const Json& v) { return readValue(v, info.Version); }},
      {"file", [&](const Json& v) { return readValue(v, info.File); }},
      {"url", [&](const Json& v) { return readValue(v, info.URL); }},
      {"sha256", [&](const Json& v) { return readValue(v, info.SHA256); }},
      {"sha512", [&](const Json& v) { return readValue(v, info.SHA512); }},
      {"size", [&](const Json& v) { return readValue(v, info.Size); }},
      {"notes", [&](const Json& v) { return readValue(v, info.Notes); }},
  };
  return readObject(j, fields);
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The release file's address beside the descriptions. Its name is percent-encoded where an address
// may not hold it as it stands: "VESK Launcher.exe" would otherwise be no address at all.
std::string fileURL(const std::string& base, std::string_view file) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string url = base + "/";
  for (const unsigned char c : file) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kDigits[c >> 4];
      url += kDigits[c & 15];
    }
  }
  return url;
}

Fetched refuse(const std::string& url, const Error& e) { return {std::unexpected(prefixed(url + ": ", e)), true}; }

}  // namespace

Fetched fetchDescription() {
  std::string base = cfg()->Update.Base;
  while (base.ends_with('/')) base.pop_back();
  const std::string jsonURL = base + "/latest.json";
  if (auto body = httpGetBytes(jsonURL, kDescriptionTimeout, kDescriptionLimit)) {
    UpdateInfo info;
    auto json = parseJson(*body);
    if (json && decodeInfo(*json, info) && !info.Version.empty() && (!info.File.empty() || !info.URL.empty())) {
      if (auto signature = fetchSignatureFor(jsonURL, "latest.json", info.Version, *body); !signature)
        return refuse(jsonURL, signature.error());
      if (info.URL.empty()) info.URL = fileURL(base, info.File);
      return {info};
    }
  }
  const std::string ymlURL = base + "/latest.yml";
  auto body = httpGetBytes(ymlURL, kDescriptionTimeout, kDescriptionLimit);
  if (!body) return {std::unexpected(body.error())};
  auto info = parseLatestYML(*body);
  if (!info) return {std::move(info)};
  if (auto signature = fetchSignatureFor(ymlURL, "latest.yml", info->Version, *body); !signature)
    return refuse(ymlURL, signature.error());
  info->URL = fileURL(base, info->File);
  return {std::move(info)};
}

int cmpVersion(std::string_view a, std::string_view b) {
  auto prepare = [](std::string_view s) {
    std::string t = trimSpace(s);
    if (t.starts_with('v')) t.erase(0, 1);
    return t;
  };
  const std::string ta = prepare(a), tb = prepare(b);
  const auto pa = splitDots(ta), pb = splitDots(tb);
  for (size_t i = 0; i < 4; ++i) {
    const int64_t x = i < pa.size() ? versionComponent(pa[i]) : 0;
    const int64_t y = i < pb.size() ? versionComponent(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<UpdateInfo> parseLatestYML(std::string_view bytes) {
  UpdateInfo info;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxYamlLine) break;
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '-') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = trimSpace(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    const auto first = value.find_first_not_of("\"'");
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of("\"'") - first + 1);
    if (key == "version") {
      info.Version = value;
    } else if (key == "path") {
      info.File = value;
    } else if (key == "sha256") {
      info.SHA256 = value;
    } else if (key == "sha512") {
      info.SHA512 = value;
    } else if (key == "size") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      info.Size = (ec == std::errc() && end == value.data() + value.size()) ? n : 0;
    } else if (key == "notes" || key == "releaseNotes") {
      info.Notes = value;
    }
  }
  if (info.Version.empty() || info.File.empty()) return fail("latest.yml: нет version/path");
  return info;
}

Result<UpdateInfo> fetchUpdateInfo() {
  return fetchDescription().info;
}

Result<> verifyHash(std::string_view bytes, const UpdateInfo& info) {
  const auto size = static_cast<int64_t>(bytes.size());
  if (info.Size >= 1 && info.Size != size)
    return fail(fmt::format("размер файла не совпадает ({} ≠ {})", size, info.Size));
  if (!info.SHA256.empty()) {
    if (equalFoldAscii(hex(digest(EVP_sha256(), bytes)), info.SHA256)) return {};
    return fail("контрольная сумма SHA-256 не совпадает");
  }
  if (!info.SHA512.empty()) {
    const std::string raw = digest(EVP_sha512(), bytes);
    if (base64(raw) == info.SHA512 || equalFoldAscii(hex(raw), info.SHA512)) return {};
    return fail("контрольная сумма SHA-512 не совпадает");
  }
  if (bytes.size() < 1'048'576) return fail("подозрительно маленький файл обновления");
  return fail("в описании обновления нет контрольной суммы");
}

}  // namespace vesk
