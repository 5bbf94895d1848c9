#pragma once
// The route choice: the route the launcher recommends and the route it offers for play, and
// whether routes still under test could change them.
#include <optional>
#include <string>
#include <vector>

#include "check/state.h"

namespace vesk {

// What the choice follows besides the verdicts: the configuration's margin and the user's settings.
struct ChoiceRules {
  double preferDirectMarginMs = 0;
  bool forceProxy = false;
  bool manualRoute = false;
  std::string lastRoute;
};

struct Choice {
  ResultPtr best;        // the recommended route
  std::string selected;  // the route offered for play: best, or the user's own route
};

// Over the verdicts in; none when no route passed. On equal pings the stages' order decides
// (direct, nodes, WARP), then the order of addition, as when the stages ran one after another.
std::optional<Choice> chooseRoute(const std::vector<ResultPtr>& results, const ChoiceRules& rules);

// A route still without its verdict: one route by its id, or, with an empty id, any route of the
// kind whose id begins with idPrefix (WARP entry points before the stage has settled on them).
struct PendingRoute {
  RouteKind kind = RouteKind::Direct;
  std::string id;
  std::string idPrefix;
};

// True when no verdict the pending routes may still give can change the choice over results:
// neither a pass at any ping nor a failure.
bool choiceSettled(const std::vector<ResultPtr>& results, const std::vector<PendingRoute>& pending,
                   const ChoiceRules& rules);

}  // namespace vesk
