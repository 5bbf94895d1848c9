#pragma once
// The launcher's side of the tunnel: status, start and stop of core mode, the game session.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/state.h"
#include "core/coremode.h"
#include "util/json.h"
#include "util/result.h"
#include "util/task.h"

namespace vesk {

// One live ping of the session: seconds since the session began, milliseconds or nothing when lost.
struct PingPoint {
  double At = 0;
  std::optional<double> Ms;
};

enum class TunnelState { Idle, Starting, Running, Error };
// A play has the route: it is coming up or runs.
constexpr bool holdsRoute(TunnelState s) { return s == TunnelState::Starting || s == TunnelState::Running; }

struct TunnelStatus {
  TunnelState State = TunnelState::Idle;
  std::string Route;
  std::string RouteName;
  std::string Since;
  std::string Error;
  double PingMs = 0;
  bool Game = false;
  bool Direct = false;
  std::vector<PingPoint> Pings;  // the current session's live pings, oldest first, capped
};

// The status for the page; "pings" only while a session runs, so that an idle reply stays small.
Json toJson(const TunnelStatus& t);

TunnelStatus getTunnel();
void setTunnel(const std::function<void(TunnelStatus&)>& change);
// Sets the control directory: the folder "core" inside "run" of the data directory.
void setControlDir();
// Empty until setControlDir has run.
std::filesystem::path controlDir();
// "core.json" of the control directory.
Result<coreFile> readCoreFile();
// Brings the routing core up in core mode for the candidate; the error text is for the player.
Result<> startTunnel(const Candidate& candidate);
// Asks core mode to stop and waits for it (about 12 s, then a forced end); the status is the
// caller's. An error, for the player, when the route still runs afterwards.
Result<> stopTunnel();
// Follows one game session until it ends or stop fires. gameLaunched: the play started the game
// for this session, so a game that is never seen has closed at once and the session ends.
void sessionMonitor(std::shared_ptr<StopSignal> stop, bool gameLaunched = false);
// Takes over a session whose routing core still runs from before the launcher started.
void restoreTunnelState();

// The current session's stop signal: fires the previous one and installs a new one, both
// under the session lock, and returns the new one.
std::shared_ptr<StopSignal> newSessionSignal();
// Fires the current signal, if there is one.
void fireSessionSignal();

// The session monitor's intervals and the length of its ping series. Only tests change them, to
// keep their waits short.
struct SessionTimings {
  std::chrono::milliseconds Turn{3000};
  std::chrono::milliseconds PingEvery{6000};
  std::chrono::milliseconds GameGoneGrace{15000};
  // How long a vanished routing core may stay "running" in "core.json" before the session counts
  // it lost: core mode's own report of a core's end takes up to its 5 s kill wait and 2 s more.
  std::chrono::milliseconds CoreReportGrace{8000};
  size_t SeriesCap = 600;  // live pings kept: 10 minutes at one per 6 s
  // How long a started game may stay out of sight before it counts as closed at once: RedM's own
  // updater may run first under another name.
  std::chrono::milliseconds GameNeverSeenGrace{60000};
};
void setSessionTimings(const SessionTimings& timings);

}  // namespace vesk
