#pragma once
// Candidate routes, their check results, the live check state and the candidate registry.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "singbox/candidate.h"
#include "util/json.h"

namespace vesk {

// One target's probe outcome.
struct TargetResult {
  std::string Name;
  std::string Group;
  bool OK = false;
  bool Required = false;
  double Ms = 0;
  int Status = 0;
  std::string Err;
  // Still under way when the route's verdict was given: the other fields are not filled in yet.
  bool Running = false;
};

struct CheckResult {
  Candidate Cand;
  bool OK = false;
  double PingMs = 0;
  double JitterMs = 0;
  double LossPct = 0;
  std::string PingMethod;  // "udp", "http" or empty
  bool UDP = false;
  int Samples = 0;  // UDP samples taken; LossPct is over these
  std::optional<std::vector<TargetResult>> Targets;  // nullopt: never tested
  std::string Error;
  std::string Warn;
};

// Results are complete before they are added and never change afterwards, so they are shared.
using ResultPtr = std::shared_ptr<const CheckResult>;

struct CheckState {
  bool Running = false;
  std::string Stage;
  double Progress = 0;
  std::optional<std::vector<ResultPtr>> Results;  // nullopt until the first result
  std::string Best;
  std::string Selected;
  // Best and Selected are made while the run still goes on: no route still under test can
  // change them, so play may start.
  bool Chosen = false;
  bool Done = false;
  std::string Error;
  std::string FinishedAt;
  std::string Summary;
  // What the choice remembers: the previous run's Best, which keeps the choice unless clearly
  // beaten, and the routes passed over after a bad session, with the reason the route list shows.
  std::string PreviousBest;
  std::map<std::string, std::string> PassedOver;
};

Json toJson(const TargetResult& t);
Json toJson(const CheckResult& r);
Json toJson(const CheckState& s);

void setStage(const std::string& text, double progress);
void addResult(ResultPtr result);
// A copy with the results sorted stably: passed first, then by ascending ping.
CheckState snapshotCheck();
// Runs change on the live state under the check lock (run start and end, route selection).
void withCheckState(const std::function<void(CheckState&)>& change);

void putCand(const Candidate& c);
std::optional<Candidate> getCand(const std::string& id);

}  // namespace vesk
