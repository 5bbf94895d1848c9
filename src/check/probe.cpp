#include "check/probe.h"

namespace vesk {

std::unique_ptr<HttpClient> routeHTTPClient(const std::string& proxy, std::chrono::milliseconds timeout) {
  return std::make_unique<HttpClient>(HttpOptions{.timeout = timeout, .proxy = proxy, .followRedirects = false});
}
TargetResult probeTarget(const std::string&, const CheckTarget&, const RemoteConfig&, std::chrono::milliseconds) {
  return {};
}
std::pair<bool, double> httpPing(const std::string&, const std::string&, std::chrono::milliseconds) { return {}; }
std::string humanNetErr(const std::string& error) { return error; }
std::pair<double, double> stats(const std::vector<double>&) { return {}; }

}  // namespace vesk
