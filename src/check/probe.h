#pragma once
// The HTTP side of a route's judgement: target probes, the HTTP ping, readable errors, statistics.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "check/state.h"
#include "config/config.h"
#include "net/http.h"

namespace vesk {

// proxy: empty for the direct route, else "socks5://127.0.0.1:PORT".
std::unique_ptr<HttpClient> routeHTTPClient(const std::string& proxy, std::chrono::milliseconds timeout);
TargetResult probeTarget(const std::string& proxy, const CheckTarget& target, const RemoteConfig& config,
                         std::chrono::milliseconds timeout);
// (ok, milliseconds)
std::pair<bool, double> httpPing(const std::string& proxy, const std::string& url, std::chrono::milliseconds timeout);
// A network error as a short Russian text; empty for no error.
std::string humanNetErr(const std::string& error);
// (median, jitter) in milliseconds.
std::pair<double, double> stats(const std::vector<double>& samples);

}  // namespace vesk
