#pragma once
// The HTTP side of a route's judgement: target probes, the HTTP ping, readable errors, statistics.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/state.h"
#include "config/config.h"
#include "net/http.h"

namespace vesk {

// proxyPort: a probe core's local SOCKS5 port, none for the direct route.
std::unique_ptr<HttpClient> routeHTTPClient(std::optional<uint16_t> proxyPort, std::chrono::milliseconds timeout);
TargetResult probeTarget(std::optional<uint16_t> proxyPort, const CheckTarget& target, const RemoteConfig& config,
                         std::chrono::milliseconds timeout);
// (ok, milliseconds)
std::pair<bool, double> httpPing(std::optional<uint16_t> proxyPort, const std::string& url,
                                 std::chrono::milliseconds timeout);
// A network failure in a player's words by its kind; any other failure as its text's tail.
std::string humanNetErr(const Error& error);
// (median, jitter) in milliseconds.
std::pair<double, double> stats(const std::vector<double>& samples);

}  // namespace vesk
