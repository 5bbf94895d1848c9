#include "server/site.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "check/probe.h"
#include "config/config.h"
#include "net/http.h"
#include "net/pool.h"
#include "platform/files.h"
#include "server/api.h"
#include "util/strings.h"

namespace vesk {
namespace {

// Upper limits for a reply body: 8 MiB (8 × 1,048,576) for a page and 15 MiB for a picture.
constexpr size_t kMaxPage = 8'388'608;
constexpr size_t kMaxImage = 15'728'640;

// Compared whole, so a query string or a longer path is refused. An accepted path also becomes a
// cache key and a file name, which keeps both sets small.
const std::array<std::string_view, 7> kAllowedPaths = {"/news", "/rules", "/gallery", "/faq", "/",
                                                        "/api/server-status", "/api/gallery-bg"};

// The steady clock makes the age immune to changes of the system time.
struct siteCacheEntry {
  std::chrono::steady_clock::time_point at;
  std::string body;
  std::string ct;
};

std::mutex gSiteLock;
std::map<std::string, siteCacheEntry> gSiteCache;

// The page's fetches reach public addresses only: a community page or a tampered plain-HTTP site
// must not make the launcher send requests into the player's own network.
HttpClientPool gSiteClients({.timeout = std::chrono::seconds(12), .proxyPort = {}, .followRedirects = true, .http2 = true,
                             .tls12Only = false, .publicOnly = true});
HttpClientPool gImageClients({.timeout = std::chrono::seconds(15), .proxyPort = {}, .followRedirects = true, .http2 = true,
                              .tls12Only = false, .publicOnly = true});

HttpRequest getRequest(std::string url, HttpHeaders headers, size_t maxBody) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.maxBody = maxBody;
  return r;
}

// An entry 30 s old is thus still served for "/news" but fetched again for "/api/server-status".
std::chrono::seconds lifetime(const std::string& path) {
  return std::chrono::seconds(path.starts_with("/api/server-status") ? 20 : 120);
}

// "/api/server-status" is kept as "site_api_server-status" and "/" as "site_". Only the body is
// stored, not its content type.
std::filesystem::path diskCopy(const std::string& path) {
  return dataDir() / "cache" / ("site" + replaceAll(path, "/", "_"));
}

// Turns an address of any length into 40 hex digits that can serve as a file name.
std::string sha1Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct ParsedURL {
  std::string scheme, host, path, normalised;
};

// Percent-encodes what a browser encodes before sending an address: blanks, controls, quotes,
// angle brackets, back quotes, braces and bytes beyond ASCII, everywhere after the host.
std::string encodeLikeBrowser(std::string_view address) {
  const auto scheme = address.find("://");
  const size_t hostEnd =
      scheme == std::string_view::npos ? 0 : std::min(address.find_first_of("/?#", scheme + 3), address.size());
  std::string out(address.substr(0, hostEnd));
  for (unsigned char c : address.substr(hostEnd)) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Accepts schemes that curl itself cannot fetch, so callers must check the scheme, which comes
// back in lower case.
std::optional<ParsedURL> parseURL(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, encodeLikeBrowser(address).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  return ParsedURL{toLowerAscii(part(CURLUPART_SCHEME)), part(CURLUPART_HOST), part(CURLUPART_PATH),
                   part(CURLUPART_URL)};
}

// The image signatures of the WHATWG MIME sniffing table.
std::string sniffImageType(std::string_view b) {
  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  // The icon signatures begin with a zero byte, so their length is given explicitly; a plain
  // literal would end there and match everything.
  static constexpr std::array<Sig, 7> sigs{{
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
  }};
  for (const auto& s : sigs)
    if (b.starts_with(s.prefix)) return s.type;
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped; 8 + 6 gives the minimum of
  // 14.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "image/png";
}

// As httpGetBytes, through the pool and to public addresses only.
Result<std::string> fetchPicture(const std::string& url) {
  HttpResponse reply =
      VESK_TRY(gImageClients.send(getRequest(url, {{"User-Agent", userAgent()}, {"Cache-Control", "no-cache"}}, kMaxImage)));
  // Any other status is an error, so an error page is never stored as a picture.
  if (reply.status != 200) return fail(fmt::format("HTTP {}", reply.status));
  return std::move(reply.body);
}

}  // namespace

Result<SitePage> fetchSite(const std::string& path) {
  {
    std::lock_guard lock(gSiteLock);
    auto it = gSiteCache.find(path);
    if (it != gSiteCache.end() && std::chrono::steady_clock::now() - it->second.at < lifetime(path))
      return SitePage{it->second.body, it->second.ct};
  }
  auto config = cfg();
  Error lastError;
  for (std::string base : {config->Site.Base, config->Site.Fallback}) {
    if (base.empty()) continue;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto reply = gSiteClients.send(getRequest(base + path, {{"User-Agent", userAgent()}}, kMaxPage));
    if (!reply) {
      lastError = std::move(reply.error());
      continue;
    }
    if (reply->status != 200) {
      lastError = Error{.text = fmt::format("HTTP {}", reply->status)};
      continue;
    }
    {
      std::lock_guard lock(gSiteLock);
      gSiteCache[path] = {std::chrono::steady_clock::now(), reply->body, reply->contentType};
    }
    std::error_code ec;
    std::filesystem::create_directories(dataDir() / "cache", ec);
    (void)writeFileAtomic(diskCopy(path), reply->body);
    return SitePage{std::move(reply->body), std::move(reply->contentType)};
  }
  if (auto copy = readFile(diskCopy(path))) return SitePage{std::move(*copy), ""};
  return std::unexpected(std::move(lastError));
}

std::string cacheKeyForImage(const std::string& address) {
  auto url = parseURL(address);
  if (!url) return address;
  // Scheme and query are left out here, so addresses that differ only in "?ex=1" and "?ex=2" share
  // one stored picture.
  if (url->host.find("discord") != std::string::npos) return url->host + url->path;
  return url->normalised;
}

void serveImage(httplib::Response& res, const std::string& bytes) {
  res.status = 200;
  res.set_header("Cache-Control", "max-age=86400");
  res.set_content(bytes, sniffImageType(bytes));
}

void handleSite(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.get_param_value("p");
  if (std::find(kAllowedPaths.begin(), kAllowedPaths.end(), path) == kAllowedPaths.end()) {
    apiErr(res, 400, "path not allowed");
    return;
  }
  auto page = fetchSite(path);
  if (!page) {
    apiErr(res, 502, "Сайт недоступен: " + humanNetErr(page.error()));
    return;
  }
  std::string type = page->contentType;
  if (type.empty()) type = path.starts_with("/api/") ? "application/json" : "text/html; charset=utf-8";
  res.status = 200;
  res.set_content(page->body, type);
}

void handleImg(const httplib::Request& req, httplib::Response& res) {
  auto url = parseURL(req.get_param_value("u"));
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    apiErr(res, 400, "bad url");
    return;
  }
  auto folder = dataDir() / "cache" / "img";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto file = folder / sha1Hex(cacheKeyForImage(url->normalised));
  // No age is checked: a stored picture is served until its file is removed, even if the remote
  // one changes.
  if (auto cached = readFile(file)) {
    serveImage(res, *cached);
    return;
  }
  auto bytes = fetchPicture(url->normalised);
  if (!bytes) {
    apiErr(res, 502, bytes.error().text);
    return;
  }
  // Written through a temporary twin, so two downloads of one picture never interleave.
  (void)writeFileAtomic(file, *bytes);
  serveImage(res, *bytes);
}

}  // namespace vesk
