#include "core/tunnel.h"

#include <mutex>

namespace vesk {
namespace {
std::mutex gTunnelLock;
TunnelStatus gTunnel;
std::mutex gSessionLock;
std::shared_ptr<StopSignal> gSession;
}  // namespace

Json toJson(const TunnelStatus& t) {
  Json j;
  j["state"] = t.State;
  j["route"] = t.Route;
  j["routeName"] = t.RouteName;
  if (!t.Since.empty()) j["since"] = t.Since;
  if (!t.Error.empty()) j["error"] = t.Error;
  j["pingMs"] = t.PingMs;
  j["game"] = t.Game;
  j["direct"] = t.Direct;
  return j;
}

TunnelStatus getTunnel() {
  std::lock_guard lock(gTunnelLock);
  return gTunnel;
}

void setTunnel(const std::function<void(TunnelStatus&)>& change) {
  std::lock_guard lock(gTunnelLock);
  change(gTunnel);
}

void setControlDir() {}
Result<> startTunnel(const Candidate&) { return fail("туннель ещё не собран"); }
void stopTunnel() {}
void sessionMonitor(std::shared_ptr<StopSignal>) {}
void restoreTunnelState() {}

std::shared_ptr<StopSignal> newSessionSignal() {
  auto s = std::make_shared<StopSignal>();
  std::lock_guard lock(gSessionLock);
  gSession = s;
  return s;
}

void fireSessionSignal() {
  std::shared_ptr<StopSignal> s;
  {
    std::lock_guard lock(gSessionLock);
    s = gSession;
  }
  if (s) s->fire();
}

}  // namespace vesk
