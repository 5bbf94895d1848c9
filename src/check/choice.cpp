#include "check/choice.h"

#include <memory>

namespace vesk {
namespace {

int stageOrder(RouteKind kind) {
  switch (kind) {
    case RouteKind::Direct: return 0;
    case RouteKind::Node: return 1;
    case RouteKind::Warp: return 2;
  }
  return 3;
}

bool anyRoute(const CheckResult&) { return true; }
bool isDirect(const CheckResult& r) { return r.Cand.Kind == RouteKind::Direct; }
bool notDirect(const CheckResult& r) { return r.Cand.Kind != RouteKind::Direct; }

// The passed result with the smallest ping among those the filter accepts.
ResultPtr fastestPassed(const std::vector<ResultPtr>& results, bool (*accept)(const CheckResult&)) {
  ResultPtr best;
  for (const auto& r : results) {
    if (!r->OK || !accept(*r)) continue;
    if (!best || r->PingMs < best->PingMs ||
        (r->PingMs == best->PingMs && stageOrder(r->Cand.Kind) < stageOrder(best->Cand.Kind)))
      best = r;
  }
  return best;
}

bool sameChoice(const std::optional<Choice>& a, const std::optional<Choice>& b) {
  if (!a || !b) return !a && !b;
  return a->best->Cand.ID == b->best->Cand.ID && a->selected == b->selected;
}

}  // namespace

std::optional<Choice> chooseRoute(const std::vector<ResultPtr>& results, const ChoiceRules& rules) {
  const ResultPtr best = fastestPassed(results, anyRoute);
  const ResultPtr direct = fastestPassed(results, isDirect);
  ResultPtr choice = best;
  if (best && direct &&
      (best == direct || (!rules.forceProxy && direct->PingMs <= best->PingMs + rules.preferDirectMarginMs)))
    choice = direct;
  if (rules.forceProxy && choice && isDirect(*choice))
    if (ResultPtr proxied = fastestPassed(results, notDirect)) choice = proxied;
  if (!choice) return std::nullopt;

  Choice out{.best = choice, .selected = choice->Cand.ID};
  if (rules.manualRoute && !rules.lastRoute.empty())
    for (const auto& r : results)
      if (r->Cand.ID == rules.lastRoute && r->OK) out.selected = rules.lastRoute;
  return out;
}

bool choiceSettled(const std::vector<ResultPtr>& results, const std::vector<PendingRoute>& pending,
                   const ChoiceRules& rules) {
  const std::optional<Choice> now = chooseRoute(results, rules);
  for (const PendingRoute& p : pending) {
    // The pending route at its strongest: passed at 0 ms, ahead of every route of its kind. A
    // slower pass or a failure changes the choice less: the choice takes the fastest route and
    // compares direct with it, so several pending routes together can do no more than the
    // fastest of them alone.
    auto strongest = std::make_shared<CheckResult>();
    strongest->Cand.Kind = p.kind;
    strongest->Cand.ID = p.id;
    if (p.id.empty()) strongest->Cand.ID = rules.lastRoute.starts_with(p.idPrefix) ? rules.lastRoute : p.idPrefix;
    strongest->OK = true;
    std::vector<ResultPtr> with{strongest};
    with.insert(with.end(), results.begin(), results.end());
    if (!sameChoice(chooseRoute(with, rules), now)) return false;
  }
  return true;
}

}  // namespace vesk
