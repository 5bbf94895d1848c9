#pragma once
// The route choice: the route the launcher recommends and the route it offers for play, and
// whether routes still under test could change them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check/state.h"

namespace vesk {

// How much worse a route may measure and still keep or win the choice. One millisecond of score
// is one millisecond of ping.
inline constexpr double kJitterWeight = 1;  // a millisecond of jitter counts as a millisecond of ping
inline constexpr double kLossWeightMs = 4;  // one percent of loss counts as four milliseconds
inline constexpr double kKeepMarginMs = 10; // the previous check's choice stays unless beaten by more

// A passed route's score: its ping with its jitter and loss counted against it. Lower is better.
double routeScore(const CheckResult& r);

// A passed route's figures in a player's words: "пинг 32 мс · ровный · без потерь".
std::string qualityWords(const CheckResult& r);

// What the choice follows besides the verdicts: the configuration's margin, the user's settings,
// the previous check's choice and the routes passed over after a bad session.
struct ChoiceRules {
  double preferDirectMarginMs = 0;
  bool forceProxy = false;
  bool manualRoute = false;
  std::string lastRoute;
  std::string previousBest;                    // the automatic choice of the check before, if any
  std::map<std::string, std::string> passedOver;  // route id -> why its last session keeps it out
};

struct Choice {
  ResultPtr best;        // the recommended route
  std::string selected;  // the route offered for play: best, or the user's own route
};

// Over the verdicts in; none when no route passed. The route with the lowest score wins, the
// direct route with its margin off its score and the previous choice with kKeepMarginMs off its
// own. A forced proxy leaves the direct route out while another route passed; a route passed over
// after a bad session is left out while a route that is not passed over passed. On equal scores
// the stages' order decides (direct, nodes, WARP), then the order of addition, as when the stages
// ran one after another.
std::optional<Choice> chooseRoute(const std::vector<ResultPtr>& results, const ChoiceRules& rules);

// The player's pick of the route id over the results: none unless that route passed. A pick
// other than the recommended route (best) is the player's own, which later checks keep offering
// while it passes.
struct Pick {
  std::string route;
  bool own = false;
};
std::optional<Pick> pickRoute(const std::vector<ResultPtr>& results, const std::string& best, const std::string& id);

// A route still without its verdict: one route by its id, or, with an empty id, any route of the
// kind whose id begins with idPrefix (WARP entry points before the stage has settled on them).
struct PendingRoute {
  RouteKind kind = RouteKind::Direct;
  std::string id;
  std::string idPrefix;
};

// True when no verdict the pending routes may still give can change the choice over results:
// neither a pass at any ping, jitter and loss nor a failure.
bool choiceSettled(const std::vector<ResultPtr>& results, const std::vector<PendingRoute>& pending,
                   const ChoiceRules& rules);

}  // namespace vesk
