#pragma once
// The launcher's side of the tunnel: status, start and stop of core mode, the game session.
#include <functional>
#include <memory>
#include <string>

#include "check/state.h"
#include "util/json.h"
#include "util/result.h"
#include "util/task.h"

namespace vesk {

struct TunnelStatus {
  std::string State = "idle";  // "idle", "starting", "running" or "error"
  std::string Route;
  std::string RouteName;
  std::string Since;
  std::string Error;
  double PingMs = 0;
  bool Game = false;
  bool Direct = false;
};

Json toJson(const TunnelStatus& t);

TunnelStatus getTunnel();
void setTunnel(const std::function<void(TunnelStatus&)>& change);
// Sets the control directory: the folder "core" inside "run" of the data directory.
void setControlDir();
Result<> startTunnel(const Candidate& candidate);
void stopTunnel();
void sessionMonitor(std::shared_ptr<StopSignal> stop);
void restoreTunnelState();

// The current session's stop signal: a new one per session; firing an old one has no effect.
std::shared_ptr<StopSignal> newSessionSignal();
void fireSessionSignal();

}  // namespace vesk
