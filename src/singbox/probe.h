#pragma once
// Probe cores: short-lived routing cores that expose one route as a local SOCKS5 port, and the
// proxy-node tests that run through them.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "check/state.h"
#include "config/config.h"
#include "platform/platform.h"
#include "util/result.h"
#include "util/task.h"

namespace vesk {

// Appends a probe core's output to its shared buffer while that holds less than 256 KiB; the
// rest is dropped, but every byte counts as written.
struct lockedWriter {
  std::mutex& mu;
  std::string& buf;
  size_t Write(std::string_view bytes);
};

// One running probe core, from startProbe until Stop.
struct singInstance {
  ChildProcess cmd;
  std::filesystem::path dir;
  std::string out;  // standard output and error together
  mutable std::mutex outMu;
  StopSignal done;  // raised once the process has exited and its output is collected

  // Kills the core, waits for it at most 3 s and removes its folder; harmless when repeated.
  void Stop();
  std::string output() const;
};

// The clients' names are resolved through the route ("dns-proxy"), the route's own server name
// outside it ("dns-direct"): through the route, that lookup would need the route it sets up.
Result<std::string> buildProbeConfig(const Candidate& candidate, int port);
// The DNS server "dns-direct": DNSDirect ("1.1.1.1" when empty) over UDP. It has no detour: a
// server without one dials directly, while a detour to an option-less direct outbound makes
// the core fail at start.
nlohmann::json directDnsServer(const std::string& dnsDirect);
// The object with its "tag" set, as a generic (key-sorted) map.
Result<nlohmann::json> retag(const std::string& objectJSON, const std::string& tag);
Result<std::vector<int>> freePorts(int n);
// Starts the core on the configuration and returns once every port answers.
Result<std::shared_ptr<singInstance>> startProbe(const std::filesystem::path& coreExe, const std::string& config,
                                                 const std::vector<int>& ports);
// Stop on an instance that may be null.
void stopProbe(const std::shared_ptr<singInstance>& instance);
// Stops the probe core when the scope is left, however it is left; stop() does it earlier.
struct ProbeGuard {
  std::shared_ptr<singInstance> probe;
  ~ProbeGuard() { stop(); }
  void stop() { stopProbe(probe); }
};
// The last n lines of the trimmed text, joined with " | ".
std::string lastLines(const std::string& text, int n);
Result<> checkCoreConfig(const std::filesystem::path& coreExe, const std::string& config);
// A failure text for a route's result: at most 160 bytes, then "…".
std::string shortError(std::string_view text);
void testCandidatesTogether(const std::filesystem::path& coreExe, const std::vector<Candidate>& nodes,
                            const std::string& server, const RemoteConfig& config);
void testOneNode(const std::filesystem::path& coreExe, const Candidate& node, const std::string& server,
                 const RemoteConfig& config);

}  // namespace vesk
