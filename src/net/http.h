#pragma once
// HTTP client over libcurl. One client holds one connection cache, so requests made through
// the same client reuse their connection. Failures come back worded so that the readable-error
// table recognises them ("i/o timeout", "connection refused", "no such host", ...).
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vesk {

struct HttpOptions {
  // Bounds the whole exchange, body included; zero means no bound.
  std::chrono::milliseconds timeout{0};
  // A probe core's local SOCKS5 port on 127.0.0.1: every request goes through it with host
  // names unresolved. None: direct.
  std::optional<uint16_t> proxyPort;
  bool followRedirects = false;  // at most 10 when on
  // Some services (the WARP registration) want plain HTTP/1.1 over TLS 1.2 exactly.
  bool http2 = true;
  bool tls12Only = false;
  // Connects only where mayConnect allows (net/address.h), checked on every connection a
  // redirect opens as well; a refused address fails the request before anything is sent.
  bool publicOnly = false;
  // The address asked for is taken as configured, loopback included; a connection that a
  // redirect opens to any other address must pass mayConnect.
  bool publicRedirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string contentType;
  int64_t contentLength = -1;  // -1 when the server did not say
  std::string body;
  // Why the body stopped early, for requests that take the head as the answer (headIsAnswer).
  std::string bodyError;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The body is cut here without an error.
  size_t maxBody = std::numeric_limits<size_t>::max();
  // When set, a failure after the response head has arrived (the body stalls or is cut)
  // still gives the response, with the failure worded in bodyError.
  bool headIsAnswer = false;
  // When set, the body is handed over in chunks instead of being kept; the head (status,
  // content type and length) is filled before the first chunk. Returning false aborts.
  std::function<bool(std::string_view chunk, const HttpResponse& head)> onData;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request);
  Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {},
                           size_t maxBody = std::numeric_limits<size_t>::max());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A direct GET with the launcher's user agent and "Cache-Control: no-cache", redirects
// followed to public addresses only (publicRedirects); any status but 200 is the error "HTTP <code>"; the body is cut at maxBody.
Result<std::string> httpGetBytes(const std::string& url, std::chrono::milliseconds timeout, size_t maxBody);

}  // namespace vesk
