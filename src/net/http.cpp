#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "app/app.h"
#include "net/address.h"
#include "net/socket.h"

namespace vesk {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl reports the system's error number: a POSIX value on Linux, a Winsock one (100xx,
// 110xx) on Windows. The two ranges do not meet, so one table serves both builds.
ErrorKind osFailure(long osErrno) {
  if (osErrno == ECONNRESET || osErrno == 10054) return ErrorKind::Reset;       // WSAECONNRESET
  if (osErrno == ECONNREFUSED || osErrno == 10061) return ErrorKind::Refused;   // WSAECONNREFUSED
  if (osErrno == ETIMEDOUT || osErrno == 10060) return ErrorKind::Timeout;      // WSAETIMEDOUT
  if (osErrno == 11001) return ErrorKind::NoHost;                               // WSAHOST_NOT_FOUND
  return ErrorKind::Other;
}

// A TLS handshake that the peer ended without a word: OpenSSL 3 reports a bare end of stream
// as SSL_ERROR_SYSCALL or "unexpected eof while reading", Schannel as a handshake it failed to
// receive. This is how a blocking network usually cuts TLS.
bool handshakeCut(const std::string& detail) {
  for (std::string_view sign : {"SSL_ERROR_SYSCALL", "unexpected eof while reading", "failed to receive handshake"})
    if (detail.find(sign) != std::string::npos) return true;
  return false;
}

// The failure's kind from libcurl's code, the system's error number and, where those leave it
// open, libcurl's own words.
ErrorKind curlFailure(CURLcode code, ErrorKind os, long proxyError, const std::string& detail) {
  const auto said = [&](std::string_view word) { return detail.find(word) != std::string::npos; };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::NoHost;
    case CURLE_COULDNT_CONNECT:
      if (os == ErrorKind::Refused || said("refused")) return ErrorKind::Refused;
      if (os == ErrorKind::Timeout || os == ErrorKind::NoHost) return os;
      return ErrorKind::Other;
    case CURLE_PEER_FAILED_VERIFICATION:
#if CURLE_SSL_CACERT != CURLE_PEER_FAILED_VERIFICATION
    case CURLE_SSL_CACERT:
#endif
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::Certificate;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ErrorKind::Cut;
    case CURLE_SSL_CONNECT_ERROR:
      if (os == ErrorKind::Reset || os == ErrorKind::Timeout) return os;
      if (handshakeCut(detail)) return ErrorKind::Cut;
      return ErrorKind::Other;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os == ErrorKind::Reset || said("reset")) return ErrorKind::Reset;
      if (os == ErrorKind::Timeout) return ErrorKind::Timeout;
      return ErrorKind::Cut;
#if CURL_AT_LEAST_VERSION(7, 73, 0)
    case CURLE_PROXY:
      switch (proxyError) {
        case CURLPX_REPLY_CONNECTION_REFUSED:
          return ErrorKind::Refused;
        case CURLPX_RESOLVE_HOST:
        case CURLPX_REPLY_HOST_UNREACHABLE:
          return ErrorKind::NoHost;
        case CURLPX_REPLY_TTL_EXPIRED:
          return ErrorKind::Timeout;
        case CURLPX_RECV_CONNECT:
        case CURLPX_RECV_REQACK:
        case CURLPX_RECV_AUTH:
        case CURLPX_RECV_ADDRESS:
          return ErrorKind::Cut;
        default:
          return ErrorKind::Other;
      }
#endif
    default:
      return ErrorKind::Other;
  }
}

// What libcurl said, where neither its code nor the system's error number tells the failure
// (an HTTP/2 stream that was reset, a certificate it could not load).
ErrorKind kindInWords(const std::string& detail) {
  static constexpr std::pair<std::string_view, ErrorKind> kWords[] = {
      {"Timeout", ErrorKind::Timeout},     {"timeout", ErrorKind::Timeout}, {"reset", ErrorKind::Reset},
      {"refused", ErrorKind::Refused},     {"certificate", ErrorKind::Certificate}, {"EOF", ErrorKind::Cut},
  };
  for (const auto& [word, kind] : kWords)
    if (detail.find(word) != std::string::npos) return kind;
  return ErrorKind::Other;
}

// The words that open a failure of each kind, kept in logs and the page's error table.
std::string_view kindWords(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout: return "i/o timeout: ";
    case ErrorKind::NoHost: return "no such host: ";
    case ErrorKind::Refused: return "connection refused: ";
    case ErrorKind::Certificate: return "x509: certificate ";
    case ErrorKind::Cut: return "unexpected EOF: ";
    case ErrorKind::Reset: return "connection reset by peer: ";
    default: return "";
  }
}

// A libcurl failure with its kind, the kind's words in front of the original detail.
Error wordError(CURL* curl, CURLcode code, const char* detailBuf) {
  std::string detail = *detailBuf ? detailBuf : curl_easy_strerror(code);
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  long proxyError = 0;
#if CURL_AT_LEAST_VERSION(7, 73, 0)
  curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &proxyError);
#endif
  const ErrorKind kind = curlFailure(code, osFailure(osErrno), proxyError, detail);
  if (kind == ErrorKind::Other) return Error{kindInWords(detail), std::move(detail)};
  return prefixed(kindWords(kind), Error{kind, std::move(detail)});
}

struct AddressGuard;

struct Transfer {
  const HttpRequest* request;
  HttpResponse response;
  bool headDone = false;
  bool capped = false;    // stopped on purpose at maxBody
  bool aborted = false;   // the consumer said stop
  CURL* curl;
  size_t received = 0;
  bool headArrived = false;  // a final (non-1xx) response head has been read in full
  AddressGuard* guard = nullptr;

  void finishHead() {
    if (headDone) return;
    headDone = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* ct = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) response.contentType = ct;
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK) response.contentLength = len;
  }
};

size_t onBody(char* data, size_t, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->finishHead();
  size_t take = std::min(size, t->request->maxBody - t->received);
  t->received += take;
  std::string_view chunk(data, take);
  if (t->request->onData) {
    if (!t->request->onData(chunk, t->response)) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->response.body.append(chunk);
  }
  if (take < size) {
    t->capped = true;
    return 0;
  }
  return size;
}

// Refuses connections to addresses that mayConnect does not allow. libcurl asks for every socket it
// opens, whatever name, redirect or happy-eyeballs attempt led to it. With redirectsOnly, the
// addresses of the first request are taken as they are, and only a redirect elsewhere is judged.
struct AddressGuard {
  bool redirectsOnly = false;
  bool redirected = false;          // a redirect has been answered
  std::vector<std::string> asked;   // "ip port" of the first request's connections
  std::string refused;  // "ip" of the refused connection, empty while none was

  static curl_socket_t open(void* user, curlsocktype, curl_sockaddr* a) {
    auto* guard = static_cast<AddressGuard*>(user);
    char ip[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (a->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      port = ntohs(in->sin_port);
    } else if (a->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      port = ntohs(in6->sin6_port);
    }
    const std::string where = std::string(ip) + " " + std::to_string(port);
    if (guard->redirectsOnly && !guard->redirected) {
      guard->asked.push_back(where);
    } else if (!mayConnect(ip, port) && std::find(guard->asked.begin(), guard->asked.end(), where) == guard->asked.end()) {
      guard->refused = *ip ? ip : "?";
      return CURL_SOCKET_BAD;
    }
    return socket(a->family, a->socktype, a->protocol);
  }

  void install(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &AddressGuard::open);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  }
};

// Header lines one by one; the empty line ends a head. 1xx heads are followed by the real one.
size_t onHeader(char* data, size_t, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    t->headArrived = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->headArrived = status >= 200;
    if (status >= 300 && status < 400 && t->guard) t->guard->redirected = true;
  }
  return size;
}

}  // namespace

struct HttpClient::Impl {
  HttpOptions options;
  CURL* curl = nullptr;
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

Result<HttpResponse> HttpClient::get(const std::string& url, HttpHeaders headers, size_t maxBody) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  r.maxBody = maxBody;
  return send(r);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* curl = impl_->curl;
  if (!curl) return fail("не удалось создать HTTP-клиент");
  const HttpOptions& o = impl_->options;
  curl_easy_reset(curl);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{&request, {}, false, false, false, curl};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The shared dialer: connect (TCP and TLS) within 8 s, keep-alive every 30 s. Through a
  // proxy the set-up includes the SOCKS5 handshake, in which the proxy resolves the name and
  // connects onward: it may take the request's whole limit.
  const long connectLimitMs = 8000;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   !o.proxyPort ? connectLimitMs : std::max<long>(connectLimitMs, o.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                       (o.tls12Only ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2) : 0L));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   static_cast<long>(o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (o.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (!o.proxyPort) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  } else {
    // socks5h: the proxy, the probe core on this machine, resolves host names. libcurl dials it
    // itself: this libcurl connects a socket handed to it as already connected once more, which
    // Winsock refuses (WSAEISCONN), so every request through a probe core would fail on Windows.
    const std::string proxy = "socks5h://" + NetAddr::ipv4(127, 0, 0, 1, *o.proxyPort).str();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  }
  if (o.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  AddressGuard guard{.redirectsOnly = !o.publicOnly};
  if (o.publicOnly || o.publicRedirects) {
    guard.install(curl);
    t.guard = &guard;
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (!guard.refused.empty()) return fail("адрес " + guard.refused + " не публичный");
  if (code == CURLE_WRITE_ERROR && t.capped) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (t.aborted) return fail("прервано");
    Error error = wordError(curl, code, errbuf);
    if (!request.headIsAnswer || !t.headArrived) return std::unexpected(std::move(error));
    t.response.bodyError = std::move(error.text);
  }
  t.finishHead();
  return std::move(t.response);
}

Result<std::string> httpGetBytes(const std::string& url, std::chrono::milliseconds timeout, size_t maxBody) {
  HttpClient client({.timeout = timeout, .proxyPort = {}, .followRedirects = true, .publicRedirects = true});
  HttpResponse r = VESK_TRY(client.get(url, {{"User-Agent", userAgent()}, {"Cache-Control", "no-cache"}}, maxBody));
  if (r.status != 200) return fail(fmt::format("HTTP {}", r.status));
  return std::move(r.body);
}

}  // namespace vesk
