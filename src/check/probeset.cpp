#include "check/probeset.h"

#include <utility>

namespace vesk {
namespace {

// Why a route of a stopped set gets no entry; the stage that stopped it shows no such route.
constexpr const char* kStopped = "проверка остановлена";

}  // namespace

ProbeSet::ProbeSet(std::filesystem::path coreExe, std::vector<Candidate> routes, std::vector<int> ports,
                   RemoteConfig config, OwnStartFailed onOwnStartFailed)
    : coreExe_(std::move(coreExe)),
      routes_(std::move(routes)),
      config_(std::move(config)),
      onOwnStartFailed_(std::move(onOwnStartFailed)),
      ports_(std::move(ports)),
      shared_(routes_.size(), false) {}

Result<std::shared_ptr<ProbeSet>> ProbeSet::open(const std::filesystem::path& coreExe, std::vector<Candidate> routes,
                                                 const RemoteConfig& config, OwnStartFailed onOwnStartFailed) {
  // One port per route, all taken at once and held until the set is gone.
  PortLease lease = VESK_TRY(freePorts(static_cast<int>(routes.size())));
  auto set = std::make_shared<ProbeSet>(coreExe, std::move(routes), lease.ports(), config, std::move(onOwnStartFailed));
  set->lease_ = std::move(lease);
  // A route the shared core cannot carry (its object does not parse, its start fails, or its
  // port never opens) is tested in a core of its own as it would be alone, so one bad route
  // never sinks the others.
  if (auto launched = shareProbe(coreExe, set->routes_, set->ports_, config)) {
    set->sharedCore_ = std::move(launched->core);
    set->shared_ = std::move(launched->ready);
  } else {
    set->sharedFailure_ = launched.error();
  }
  return set;
}

Result<ProbeEntry> ProbeSet::enter(size_t i) {
  if (shared_[i]) return ProbeEntry(ports_[i]);
  const Candidate& route = routes_[i];
  const std::string probeConfig = VESK_TRY(buildProbeConfig(route, ports_[i], config_));
  {
    std::lock_guard lock(mu_);
    if (stopped_) return fail(kStopped);
    ++starting_;
  }
  Result<CandidateProbe> core = fail("");
  try {
    core = startCandidateProbe(coreExe_, route, ports_[i], probeConfig, config_);
  } catch (...) {
    (void)startEnded(nullptr);
    throw;
  }
  const bool going = startEnded(core ? core->core : nullptr);
  if (!core) {
    if (going) onOwnStartFailed_(route, core.error());
    return std::unexpected(std::move(core.error()));
  }
  ProbeEntry entry(core->port);
  entry.fresh_ = std::move(core->lease);
  entry.own_ = std::move(core->core);
  if (!going) return fail(kStopped);
  return entry;
}

bool ProbeSet::startEnded(const std::shared_ptr<singInstance>& core) {
  bool going = false;
  {
    std::lock_guard lock(mu_);
    if (core) own_.push_back(core);
    --starting_;
    going = !stopped_;
  }
  changed_.notify_all();
  return going;
}

bool ProbeSet::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ProbeSet::stop() {
  std::vector<std::shared_ptr<singInstance>> own;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    changed_.wait(lock, [&] { return starting_ == 0; });
    own = own_;
  }
  stopProbe(sharedCore_);
  for (const auto& core : own) stopProbe(core);
}

}  // namespace vesk
