#pragma once
// The probe cores of one stage of a check run: a port leased for each route, one shared core for
// the routes it can carry, and a core of its own for each other route.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/config.h"
#include "singbox/candidate.h"
#include "singbox/probe.h"
#include "util/result.h"

namespace vesk {

// A route's way in while its test runs: the local SOCKS5 port where its traffic enters. A core
// of the route's own is stopped when the entry goes, or earlier by leave(), and only then is the
// fresh port it may have moved to let go.
class ProbeEntry {
 public:
  ProbeEntry(ProbeEntry&&) noexcept = default;
  ProbeEntry& operator=(ProbeEntry&&) = delete;
  ~ProbeEntry() { leave(); }

  int port() const { return port_; }
  void leave() { stopProbe(own_); }

 private:
  friend class ProbeSet;
  explicit ProbeEntry(int port) : port_(port) {}
  int port_;
  PortLease fresh_;
  std::shared_ptr<singInstance> own_;
};

// What the stage logs when a route's own core did not start (never once the set is stopped).
using OwnStartFailed = std::function<void(const Candidate& route, const Error& error)>;

class ProbeSet {
 public:
  // The routes on the ports given, each in a core of its own.
  ProbeSet(std::filesystem::path coreExe, std::vector<Candidate> routes, std::vector<int> ports, RemoteConfig config,
           OwnStartFailed onOwnStartFailed);
  // A port leased for each route and one core shared by the routes it can carry. An error when
  // the ports cannot be had; a shared core that does not start leaves every route to a core of
  // its own, and sharedFailure says why.
  static Result<std::shared_ptr<ProbeSet>> open(const std::filesystem::path& coreExe, std::vector<Candidate> routes,
                                                const RemoteConfig& config, OwnStartFailed onOwnStartFailed);
  ~ProbeSet() { stop(); }
  ProbeSet(const ProbeSet&) = delete;
  ProbeSet& operator=(const ProbeSet&) = delete;

  const std::vector<Candidate>& routes() const { return routes_; }
  const std::optional<Error>& sharedFailure() const { return sharedFailure_; }
  // Route i's entry: through the shared core, or through a core of its own started now. An
  // error when that core cannot be configured or started, or the set is stopped.
  Result<ProbeEntry> enter(size_t i);
  bool stopped() const;
  // Stops every core of the set once those being started are up; none is started afterwards.
  void stop();

 private:
  // A start of an own core has ended (core: the one started, if any); false when the set was
  // stopped meanwhile.
  bool startEnded(const std::shared_ptr<singInstance>& core);

  const std::filesystem::path coreExe_;
  const std::vector<Candidate> routes_;
  const RemoteConfig config_;
  const OwnStartFailed onOwnStartFailed_;
  PortLease lease_;
  std::vector<int> ports_;
  std::vector<bool> shared_;  // carried by the shared core
  std::shared_ptr<singInstance> sharedCore_;
  std::optional<Error> sharedFailure_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<singInstance>> own_;  // every own core started, stopped with the set
  size_t starting_ = 0;
  bool stopped_ = false;
};

}  // namespace vesk
