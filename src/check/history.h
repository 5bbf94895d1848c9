#pragma once
// The memory of game sessions: what the last session on each route showed, kept in the data
// folder, and the routes the automatic choice passes over for a day after a clearly bad one.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "check/gamequery.h"
#include "util/json.h"

namespace vesk {

// A route's figures as the check measured them.
struct RouteFigures {
  std::string ID;
  std::string Name;
  double PingMs = 0;
  double JitterMs = 0;
  double LossPct = 0;
};

// One finished session on one route, with the check's figures beside it: of the route played,
// of the direct route and of the runner-up, the best other route that passed.
struct SessionSummary {
  std::string Route;
  std::string RouteName;
  double PingMs = 0;    // median of the live pings
  double JitterMs = 0;  // between successive live pings
  double LossPct = 0;   // of every live sample
  int64_t Outages = 0;  // times the route stopped answering (three live pings lost in a row)
  int64_t Pings = 0;    // live pings in the session
  double Seconds = 0;   // its length
  int64_t EndedAt = 0;  // Unix time, seconds
  std::optional<RouteFigures> Check, Direct, RunnerUp;
};

Json toJson(const SessionSummary& s);

// Why a session was clearly bad, in a player's words ("потери 6 %", "обрыв связи"), joined by
// ", "; empty when it was not. An outage always counts; loss and spikes only over a minute of
// live pings, and only well above what the check measured on the route.
std::string badSession(const SessionSummary& s);

// The live pings of one session, added from its ping tasks as they end; at: seconds since the
// session began when the ping started, which orders them.
class SessionRecord {
 public:
  void add(double at, const LivePing& ping);
  // The session's own figures (no check figures, no end time).
  SessionSummary summary(const std::string& route, double seconds) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<double, LivePing>> pings_;
};

// Keeps the record of the session that the calling monitor follows and remembers it when the
// monitor leaves, whatever way: the game closed, the player stopped, or a new play began. A
// session without a route id (taken over after a restart) or without a live ping is not kept.
class SessionMemory {
 public:
  explicit SessionMemory(std::string route);
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  std::shared_ptr<SessionRecord> record() const { return record_; }

 private:
  std::string route_;
  std::chrono::steady_clock::time_point began_;
  std::shared_ptr<SessionRecord> record_;
};

// Stores the summary as its route's last session, the check's figures filled in from the current
// check state, in "sessions.json" of the data folder. Logs, and returns nothing on a failure.
void rememberSession(SessionSummary summary, std::chrono::system_clock::time_point endedAt);

// The routes whose last session, ended less than 24 hours before now, was clearly bad: route id ->
// "в прошлой сессии: " and why.
std::map<std::string, std::string> passedOverRoutes(std::chrono::system_clock::time_point now);
// The most recently ended session, if any.
std::optional<SessionSummary> lastSession();

}  // namespace vesk
