#include "check/choice.h"

#include <fmt/format.h>

#include <algorithm>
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

bool isDirect(const CheckResult& r) { return r.Cand.Kind == RouteKind::Direct; }

// The score the choice compares: the direct route's margin and the previous choice's are taken
// off, so that another route must be better by more than that to win.
double choiceScore(const CheckResult& r, const ChoiceRules& rules) {
  double score = routeScore(r);
  if (isDirect(r)) score -= rules.preferDirectMarginMs;
  if (!rules.previousBest.empty() && r.Cand.ID == rules.previousBest) score -= kKeepMarginMs;
  return score;
}

bool sameChoice(const std::optional<Choice>& a, const std::optional<Choice>& b) {
  if (!a || !b) return !a && !b;
  return a->best->Cand.ID == b->best->Cand.ID && a->selected == b->selected;
}

}  // namespace

double routeScore(const CheckResult& r) { return r.PingMs + kJitterWeight * r.JitterMs + kLossWeightMs * r.LossPct; }

std::string qualityWords(const CheckResult& r) {
  if (r.PingMethod != "udp") return fmt::format("пинг {:.0f} мс · по HTTP, игровой порт не ответил", r.PingMs);
  std::string steadiness = "ровный";
  if (r.JitterMs >= 15)
    steadiness = fmt::format("скачки ±{:.0f} мс", r.JitterMs);
  else if (r.JitterMs >= 5)
    steadiness = fmt::format("небольшие скачки ±{:.0f} мс", r.JitterMs);
  const std::string loss = r.LossPct > 0 ? fmt::format("потери {:.0f} %", r.LossPct) : "без потерь";
  return fmt::format("пинг {:.0f} мс · {} · {}", r.PingMs, steadiness, loss);
}

std::optional<Choice> chooseRoute(const std::vector<ResultPtr>& results, const ChoiceRules& rules) {
  std::vector<ResultPtr> eligible;
  for (const auto& r : results)
    if (r->OK) eligible.push_back(r);
  // The player's own wish first: a forced proxy leaves direct out while a proxied route passed,
  // even one passed over after a bad session. Then the memory of sessions, which yields when
  // nothing else passed.
  const auto keepOnly = [&](auto&& keep) {
    if (std::ranges::any_of(eligible, [&](const ResultPtr& r) { return keep(*r); }))
      std::erase_if(eligible, [&](const ResultPtr& r) { return !keep(*r); });
  };
  if (rules.forceProxy) keepOnly([](const CheckResult& r) { return !isDirect(r); });
  keepOnly([&](const CheckResult& r) { return !rules.passedOver.contains(r.Cand.ID); });

  ResultPtr choice;
  double best = 0;
  for (const auto& r : eligible) {
    const double score = choiceScore(*r, rules);
    if (!choice || score < best ||
        (score == best && stageOrder(r->Cand.Kind) < stageOrder(choice->Cand.Kind))) {
      choice = r;
      best = score;
    }
  }
  if (!choice) return std::nullopt;

  Choice out{.best = choice, .selected = choice->Cand.ID};
  if (rules.manualRoute && !rules.lastRoute.empty())
    for (const auto& r : results)
      if (r->Cand.ID == rules.lastRoute && r->OK) out.selected = rules.lastRoute;
  return out;
}

std::optional<Pick> pickRoute(const std::vector<ResultPtr>& results, const std::string& best, const std::string& id) {
  if (id.empty() || !std::ranges::any_of(results, [&](const ResultPtr& r) { return r->Cand.ID == id && r->OK; }))
    return std::nullopt;
  return Pick{.route = id, .own = id != best};
}

bool choiceSettled(const std::vector<ResultPtr>& results, const std::vector<PendingRoute>& pending,
                   const ChoiceRules& rules) {
  const std::optional<Choice> now = chooseRoute(results, rules);
  for (const PendingRoute& p : pending) {
    // The pending route at its strongest: passed at 0 ms with no jitter and no loss, ahead of
    // every route of its kind. A weaker pass or a failure changes the choice less: the choice
    // takes the lowest score, and a pass that leaves other routes out does so at any score, so
    // several pending routes together can do no more than the strongest of them alone. A route
    // of a kind whose id is not known yet may be the player's own route or the previous choice.
    std::vector<std::string> ids{p.id};
    if (p.id.empty()) {
      ids = {p.idPrefix};
      for (const std::string& id : {rules.lastRoute, rules.previousBest})
        if (!id.empty() && id.starts_with(p.idPrefix)) ids.push_back(id);
    }
    for (const std::string& id : ids) {
      auto strongest = std::make_shared<CheckResult>();
      strongest->Cand.Kind = p.kind;
      strongest->Cand.ID = id;
      strongest->OK = true;
      strongest->PingMs = 0;
      strongest->JitterMs = 0;
      strongest->LossPct = 0;
      std::vector<ResultPtr> with{strongest};
      with.insert(with.end(), results.begin(), results.end());
      if (!sameChoice(chooseRoute(with, rules), now)) return false;
    }
  }
  return true;
}

}  // namespace vesk
