#include "check/state.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "check/choice.h"
#include "check/history.h"

namespace vesk {
namespace {

// Run calls setStage with its own mutex held, so code under this lock must not take the run's
// mutex.
std::mutex gCheckLock;
CheckState gCheck;

std::mutex gCandLock;
// Entries are overwritten by ID but never removed, so candidates of earlier runs can still be
// found.
std::map<std::string, Candidate> gCands;

std::string_view kindText(RouteKind k) {
  switch (k) {
    case RouteKind::Direct: return "direct";
    case RouteKind::Node: return "node";
    case RouteKind::Warp: return "warp";
  }
  return "";
}

}  // namespace

Json toJson(const TargetResult& t) {
  Json j;
  j["name"] = t.Name;
  j["group"] = t.Group;
  j["ok"] = t.OK;
  j["required"] = t.Required;
  j["ms"] = t.Ms;
  j["status"] = t.Status;
  if (!t.Err.empty()) j["err"] = t.Err;
  if (t.Running) j["running"] = true;
  return j;
}

Json toJson(const CheckResult& r) {
  Json j;
  j["id"] = r.Cand.ID;
  j["name"] = r.Cand.Name;
  j["kind"] = kindText(r.Cand.Kind);
  j["region"] = r.Cand.Region;
  j["detail"] = r.Cand.Detail;
  j["ok"] = r.OK;
  j["pingMs"] = r.PingMs;
  j["jitterMs"] = r.JitterMs;
  j["lossPct"] = r.LossPct;
  j["pingMethod"] = r.PingMethod;
  j["udp"] = r.UDP;
  j["samples"] = r.Samples;
  if (r.OK) {
    j["score"] = routeScore(r);
    j["quality"] = qualityWords(r);
  }
  if (r.Targets) {
    j["targets"] = Json::array();
    for (const auto& t : *r.Targets) j["targets"].push_back(toJson(t));
  } else {
    j["targets"] = nullptr;
  }
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Warn.empty()) j["warn"] = r.Warn;
  return j;
}

Json toJson(const CheckState& s) {
  Json j;
  j["running"] = s.Running;
  j["stage"] = s.Stage;
  j["progress"] = s.Progress;
  if (s.Results) {
    j["results"] = Json::array();
    for (const auto& r : *s.Results) {
      Json row = toJson(*r);
      if (const auto why = s.PassedOver.find(r->Cand.ID); why != s.PassedOver.end()) row["passedOver"] = why->second;
      j["results"].push_back(std::move(row));
    }
  } else {
    j["results"] = nullptr;
  }
  j["best"] = s.Best;
  j["selected"] = s.Selected;
  j["chosen"] = s.Chosen;
  j["done"] = s.Done;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.FinishedAt.empty()) j["finishedAt"] = s.FinishedAt;
  j["summary"] = s.Summary;
  if (const auto last = lastSession()) j["lastSession"] = toJson(*last);
  return j;
}

void setStage(const std::string& text, double progress) {
  std::lock_guard lock(gCheckLock);
  gCheck.Stage = text;
  // A negative progress changes the text alone.
  if (progress >= 0) gCheck.Progress = progress;
}

void addResult(ResultPtr result) {
  std::lock_guard lock(gCheckLock);
  if (!gCheck.Results) gCheck.Results.emplace();
  auto& list = *gCheck.Results;
  // A route's verdict comes first and its whole result later under the same ID: the second
  // replaces the first in place, so the route keeps one row.
  auto same = std::find_if(list.begin(), list.end(), [&](const ResultPtr& r) { return r->Cand.ID == result->Cand.ID; });
  if (same != list.end())
    *same = std::move(result);
  else
    list.push_back(std::move(result));
}

CheckState snapshotCheck() {
  CheckState copy;
  {
    std::lock_guard lock(gCheckLock);
    copy = gCheck;
  }
  if (copy.Results)
    std::stable_sort(copy.Results->begin(), copy.Results->end(), [](const ResultPtr& a, const ResultPtr& b) {
      // Failed routes are ordered by ping as well: passed 40, passed 60, failed 0, failed 30.
      if (a->OK != b->OK) return a->OK;
      return a->PingMs < b->PingMs;
    });
  return copy;
}

// The mutex is not recursive: change must not call setStage, addResult or snapshotCheck.
void withCheckState(const std::function<void(CheckState&)>& change) {
  std::lock_guard lock(gCheckLock);
  change(gCheck);
}

void putCand(const Candidate& c) {
  std::lock_guard lock(gCandLock);
  gCands[c.ID] = c;
}

std::optional<Candidate> getCand(const std::string& id) {
  std::lock_guard lock(gCandLock);
  auto it = gCands.find(id);
  if (it == gCands.end()) return std::nullopt;
  // Returned by value, so a later putCand cannot alter what the caller holds.
  return it->second;
}

}  // namespace vesk
