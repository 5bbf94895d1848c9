#include "check/probe.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies are read up to these bounds and thrown away.
constexpr size_t kProbeBodyLimit = 65'536;
constexpr size_t kPingBodyLimit = 262'144;

// A target is reached once its response head has arrived; a body that then stalls or is cut
// (a throttled service) does not undo that, and the time runs until the body ends either way.
HttpRequest discardingGet(const std::string& url, size_t limit) {
  HttpRequest req;
  req.url = url;
  req.maxBody = limit;
  req.headIsAnswer = true;
  req.onData = [](std::string_view, const HttpResponse&) { return true; };
  return req;
}

}  // namespace

std::unique_ptr<HttpClient> routeHTTPClient(std::optional<uint16_t> proxyPort, std::chrono::milliseconds timeout) {
  return std::make_unique<HttpClient>(
      HttpOptions{.timeout = timeout, .proxyPort = proxyPort, .followRedirects = false});
}

TargetResult probeTarget(std::optional<uint16_t> proxyPort, const CheckTarget& target, const RemoteConfig& config,
                         std::chrono::milliseconds timeout) {
  TargetResult r;
  r.Name = target.Name;
  r.Group = target.Group;
  r.Required = target.Required;
  auto client = routeHTTPClient(proxyPort, timeout);
  HttpRequest req = discardingGet(config.expand(target.URL), kProbeBodyLimit);
  // Looks like a browser so that services which turn away unknown clients still answer.
  req.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) " + userAgent()}};
  Error lastError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto start = Clock::now();
    auto resp = client->send(req);
    if (!resp) {
      lastError = std::move(resp.error());
      continue;
    }
    r.OK = true;
    r.Status = static_cast<int>(resp->status);
    r.Ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return r;
  }
  r.Err = humanNetErr(lastError);
  return r;
}

std::pair<bool, double> httpPing(std::optional<uint16_t> proxyPort, const std::string& url,
                                 std::chrono::milliseconds timeout) {
  // One client for all three, so that the later requests measure an open connection.
  auto client = routeHTTPClient(proxyPort, timeout);
  const HttpRequest req = discardingGet(url, kPingBodyLimit);
  std::optional<double> best;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto resp = client->send(req);
    if (!resp) {
      if (i == 0) return {false, 0};
      continue;
    }
    double ms = static_cast<double>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()) /
                1000;
    if (!best || ms < *best) best = ms;
  }
  return {true, *best};
}

std::string humanNetErr(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Timeout: return "таймаут";
    case ErrorKind::Reset: return "соединение сброшено (блокировка?)";
    case ErrorKind::Refused: return "соединение отклонено";
    case ErrorKind::NoHost: return "DNS не находит адрес";
    case ErrorKind::Certificate: return "подмена сертификата (блокировка?)";
    case ErrorKind::Cut: return "соединение оборвано (блокировка?)";
    default: break;
  }
  constexpr size_t kTail = 90;
  return error.text.size() > kTail ? error.text.substr(error.text.size() - kTail) : error.text;
}

std::pair<double, double> stats(const std::vector<double>& samples) {
  if (samples.empty()) return {0, 0};
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted[sorted.size() / 2];
  double jitter = 0;
  if (samples.size() >= 2) {
    for (size_t i = 1; i < samples.size(); ++i) jitter += std::fabs(samples[i] - samples[i - 1]);
    jitter /= static_cast<double>(samples.size() - 1);
  }
  return {median, jitter};
}

}  // namespace vesk
