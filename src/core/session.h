#pragma once
// The one owner of a play: its status, its start, the session that follows the game, its end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/state.h"
#include "util/json.h"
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

// A copy of the status; only this room changes it.
TunnelStatus getTunnel();

// Begins a play over the candidate, whose check measured pingMs: the status becomes "starting",
// and in the background core mode brings the route up (not for the direct route), the status
// runs, the game starts and a session monitor follows it. Once the game has started,
// closeWindow closes the app window when the settings ask for it. False, with nothing changed,
// while a play holds the route: of two plays at once only one begins.
bool beginPlay(const Candidate& cand, double pingMs, std::function<void()> closeWindow);
// Ends the play on the player's word: core mode stops, the session's monitor ends and the status
// becomes "idle", or "error" while the route still runs; a notice tells the player which.
void stopPlay();
// Takes over a session whose routing core still runs from before the launcher started.
void restoreTunnelState();

// Follows one game session until it ends or stop fires. gameLaunched: the play started the game
// for this session, so a game that is never seen has closed at once and the session ends.
void sessionMonitor(std::shared_ptr<StopSignal> stop, bool gameLaunched = false);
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

// Changes the status with no play behind it: tests arrange what a play would have left.
void setTunnelForTests(const std::function<void(TunnelStatus&)>& change);

}  // namespace vesk
