#pragma once
// Probe cores: short-lived routing cores that expose routes as local SOCKS5 ports, for the
// route tests of the proxy nodes and WARP entry points.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/process.h"
#include "singbox/candidate.h"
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
// config: the check run's, whose DNS servers the core uses.
Result<std::string> buildProbeConfig(const Candidate& candidate, int port, const RemoteConfig& config);
// One core for several nodes: node i's route is tagged "proxy-i" and carries what enters the
// mixed inbound "in-i" on ports[i]; the names its clients hand over resolve through "dns-proxy-i",
// which goes through that route alone.
Result<std::string> buildSharedProbeConfig(const std::vector<Candidate>& nodes, const std::vector<int>& ports,
                                           const RemoteConfig& config);
// The DNS server "dns-direct": DNSDirect ("1.1.1.1" when empty) over UDP. It has no detour: a
// server without one dials directly, while a detour to an option-less direct outbound makes
// the core fail at start.
nlohmann::json directDnsServer(const std::string& dnsDirect);
// The object with its "tag" set, as a generic (key-sorted) map.
Result<nlohmann::json> retag(const std::string& objectJSON, const std::string& tag);

// Local TCP ports for probe cores, held until the lease ends. While a lease holds a port no other
// freePorts of this process hands it out, so cores started side by side, and a core started again
// after a failure, never share one.
class PortLease {
 public:
  PortLease() = default;
  PortLease(PortLease&& other) noexcept : ports_(std::exchange(other.ports_, {})) {}
  PortLease& operator=(PortLease&& other) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  ~PortLease();

  const std::vector<int>& ports() const { return ports_; }

 private:
  friend Result<PortLease> freePorts(int n);
  explicit PortLease(std::vector<int> ports) : ports_(std::move(ports)) {}
  std::vector<int> ports_;
};
// n different ports that the system had free and no other lease holds.
Result<PortLease> freePorts(int n);

// Starts the core on the configuration and returns once it holds the listener on every port itself
// (an answer from another program on the port does not count).
Result<std::shared_ptr<singInstance>> startProbe(const std::filesystem::path& coreExe, const std::string& config,
                                                 const std::vector<int>& ports);

// A candidate's probe core and the port it listens on. A core that exits before it is ready (its
// port taken in between by someone else, say) is started once more on a fresh port, which the
// lease then holds.
struct CandidateProbe {
  std::shared_ptr<singInstance> core;
  int port = 0;
  PortLease lease;
};
// probeConfig: the candidate's probe configuration already built for port from config.
Result<CandidateProbe> startCandidateProbe(const std::filesystem::path& coreExe, const Candidate& candidate, int port,
                                           const std::string& probeConfig, const RemoteConfig& config);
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
// One core for several routes (buildSharedProbeConfig) and which of its ports it listens on once
// it started: a core that listens on only some of them when the time is up counts as started.
struct SharedProbe {
  std::shared_ptr<singInstance> core;
  std::vector<bool> ready;
};
Result<SharedProbe> startSharedProbe(const std::filesystem::path& coreExe, const std::vector<Candidate>& nodes,
                                     const std::vector<int>& ports, const RemoteConfig& config);
// The candidates whose objects parse, each on its port (ports[i] for candidate i), through one
// shared core; ready[i] tells whether that core carries candidate i. No core when fewer than two
// can share it; an error when it does not start. Every candidate it does not carry is for a core
// of its own.
Result<SharedProbe> shareProbe(const std::filesystem::path& coreExe, const std::vector<Candidate>& candidates,
                               const std::vector<int>& ports, const RemoteConfig& config);

}  // namespace vesk
