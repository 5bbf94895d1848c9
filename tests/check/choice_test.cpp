#include "check/choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "helpers.h"

namespace vesk {
namespace {

using test::makeResult;

// What the choice shows: the recommended route and the one offered, "-" for none.
std::string shown(const std::optional<Choice>& c) { return c ? c->best->Cand.ID + " / " + c->selected : "-"; }

ResultPtr direct(double ms, bool ok = true) { return makeResult("direct", RouteKind::Direct, ok, ms); }
ResultPtr node(const std::string& id, double ms, bool ok = true) { return makeResult(id, RouteKind::Node, ok, ms); }
ResultPtr warp(const std::string& id, double ms, bool ok = true) { return makeResult(id, RouteKind::Warp, ok, ms); }

// A passed route with its jitter and loss.
ResultPtr measured(const std::string& id, RouteKind kind, double ms, double jitter, double loss) {
  auto r = std::make_shared<CheckResult>(*makeResult(id, kind, true, ms));
  r->JitterMs = jitter;
  r->LossPct = loss;
  return r;
}

struct Case {
  std::string what;
  ChoiceRules rules;
  std::vector<ResultPtr> routes;  // in the order the stages ran one after another
  bool coreFails = false;         // the node and WARP routes never come
  bool warp = false;              // the run has a WARP stage
  std::string expected;
};

// Every order in which the verdicts of a run may come in, and the choice made the moment it is
// settled: it is always the one that the stages run one after another, to their end, make.
TEST(EarlyChoice, EarlyChoiceEqualsTheChoiceOfTheWholeRunInEveryOrder) {
  const ChoiceRules margin{.preferDirectMarginMs = 12, .forceProxy = false, .manualRoute = false, .lastRoute = "",
                           .previousBest = "", .passedOver = {}};
  ChoiceRules force = margin;
  force.forceProxy = true;
  auto manual = [&](const std::string& last) {
    ChoiceRules r = margin;
    r.manualRoute = true;
    r.lastRoute = last;
    return r;
  };
  const std::vector<Case> cases = {
      {"direct within the margin", margin, {direct(40), node("node-0", 30)}, false, false, "direct / direct"},
      {"direct beyond the margin", margin, {direct(45), node("node-0", 30), node("node-1", 31)}, false, false,
       "node-0 / node-0"},
      {"direct faster than the margin", margin, {direct(5), node("node-0", 30), warp("warp-a-1", 20)}, false, true,
       "direct / direct"},
      {"forced proxy over a faster direct", force, {direct(20), node("node-0", 50), warp("warp-a-1", 45)}, false, true,
       "warp-a-1 / warp-a-1"},
      {"forced proxy with only direct passing", force, {direct(20), node("node-0", 5, false)}, false, false,
       "direct / direct"},
      {"manual route that passed", manual("node-2"), {direct(40), node("node-0", 30), node("node-2", 90)}, false,
       false, "direct / node-2"},
      {"manual route that failed", manual("node-2"), {direct(40), node("node-0", 30), node("node-2", 9, false)}, false,
       false, "direct / direct"},
      {"manual WARP route", manual("warp-b-2"), {direct(90), node("node-0", 30), warp("warp-b-2", 80)}, false, true,
       "node-0 / warp-b-2"},
      {"no route", margin, {direct(0, false), node("node-0", 0, false), warp("warp-a-1", 0, false)}, false, true, "-"},
      {"WARP only", margin, {direct(0, false), node("node-0", 0, false), warp("warp-a-1", 70), warp("warp-a-2", 60)},
       false, true, "warp-a-2 / warp-a-2"},
      {"equal pings keep the stages' order", margin, {direct(0, false), warp("warp-a-1", 30), node("node-0", 30)},
       false, true, "node-0 / node-0"},
      {"core download failure", margin, {direct(60), node("node-0", 10), warp("warp-a-1", 5)}, true, true,
       "direct / direct"},
      {"core download failure and no direct route", force, {direct(0, false), node("node-0", 10)}, true, false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole run, its stages one after another: without the core only the direct result.
    std::vector<ResultPtr> whole;
    for (const auto& r : c.routes)
      if (!c.coreFails || r->Cand.Kind == RouteKind::Direct) whole.push_back(r);
    const std::string expected = shown(chooseRoute(whole, c.rules));
    EXPECT_EQ(expected, c.expected);

    // The early choice: the verdicts in every order; a failed core download settles the node
    // and WARP routes at once, whenever it comes.
    std::vector<size_t> order(c.routes.size());
    std::iota(order.begin(), order.end(), 0);
    size_t orders = 0;
    do {
      std::vector<PendingRoute> pending;
      for (const auto& r : c.routes)
        if (r->Cand.Kind != RouteKind::Warp) pending.push_back({.kind = r->Cand.Kind, .id = r->Cand.ID, .idPrefix = ""});
      if (c.warp) pending.push_back({.kind = RouteKind::Warp, .id = "", .idPrefix = "warp-"});
      size_t warpLeft = std::ranges::count_if(c.routes, [](const ResultPtr& r) { return r->Cand.Kind == RouteKind::Warp; });
      std::vector<ResultPtr> results;
      std::optional<std::string> settledAt;
      for (size_t step = 0; step < order.size(); ++step) {
        const ResultPtr& r = c.routes[order[step]];
        if (c.coreFails && r->Cand.Kind != RouteKind::Direct) {
          std::erase_if(pending, [](const PendingRoute& p) { return p.kind != RouteKind::Direct; });
        } else {
          results.push_back(r);
          std::erase_if(pending, [&](const PendingRoute& p) { return p.id == r->Cand.ID; });
          if (r->Cand.Kind == RouteKind::Warp && --warpLeft == 0)
            std::erase_if(pending, [](const PendingRoute& p) { return p.kind == RouteKind::Warp; });
        }
        if (!settledAt && choiceSettled(results, pending, c.rules)) {
          settledAt = shown(chooseRoute(results, c.rules));
        }
        if (settledAt) {
          EXPECT_EQ(*settledAt, expected) << "after " << step + 1 << " verdicts";
        }
      }
      EXPECT_TRUE(settledAt) << "nothing is pending at the end";
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(orders, 1u);
  }
}

// The point of choosing early: what cannot change the choice does not hold it.
TEST(EarlyChoice, RoutesThatCannotWinDoNotHoldTheChoice) {
  const ChoiceRules margin{.preferDirectMarginMs = 12, .forceProxy = false, .manualRoute = false, .lastRoute = "",
                           .previousBest = "", .passedOver = {}};
  const std::vector<PendingRoute> nodesAndWarp = {{.kind = RouteKind::Node, .id = "node-0", .idPrefix = ""},
                                                   {.kind = RouteKind::Warp, .id = "", .idPrefix = "warp-"}};
  // A direct route within the margin of any ping beats every node and WARP still under test.
  EXPECT_TRUE(choiceSettled({direct(8)}, nodesAndWarp, margin));
  EXPECT_FALSE(choiceSettled({direct(13)}, nodesAndWarp, margin));
  // A failed direct route holds nothing; a direct route still under test holds a node's pass.
  EXPECT_TRUE(choiceSettled({direct(0, false), node("node-0", 5)}, {}, margin));
  EXPECT_FALSE(choiceSettled({node("node-0", 5)}, {{.kind = RouteKind::Direct, .id = "direct", .idPrefix = ""}},
                             margin));
  // With a forced proxy the direct route cannot displace a passed node.
  ChoiceRules force = margin;
  force.forceProxy = true;
  EXPECT_TRUE(choiceSettled({node("node-0", 5)}, {{.kind = RouteKind::Direct, .id = "direct", .idPrefix = ""}}, force));
  // The player's own route holds the choice until its verdict is in.
  ChoiceRules manual = margin;
  manual.manualRoute = true;
  manual.lastRoute = "node-0";
  EXPECT_FALSE(choiceSettled({direct(8)}, {nodesAndWarp[0]}, manual));
}

// The rule itself: what a player feels counts, not the bare median.
TEST(ChoiceRule, QualityOverASinglePing) {
  const ChoiceRules margin{.preferDirectMarginMs = 12, .forceProxy = false, .manualRoute = false, .lastRoute = "",
                           .previousBest = "", .passedOver = {}};
  auto with = [&](auto change) {
    ChoiceRules r = margin;
    change(r);
    return r;
  };
  const auto N = RouteKind::Node;
  const auto D = RouteKind::Direct;
  struct Case {
    std::string what;
    ChoiceRules rules;
    std::vector<ResultPtr> routes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"loss outweighs a few milliseconds", margin,
       {measured("node-0", N, 30, 1, 10), measured("node-1", N, 45, 1, 0)}, "node-1 / node-1"},
      {"a little loss against a much slower route", margin,
       {measured("node-0", N, 30, 1, 5), measured("node-1", N, 60, 1, 0)}, "node-0 / node-0"},
      {"jitter counts against ping", margin,
       {measured("node-0", N, 20, 40, 0), measured("node-1", N, 35, 2, 0)}, "node-1 / node-1"},
      {"small jitter does not outweigh a clearly lower ping", margin,
       {measured("node-0", N, 20, 6, 0), measured("node-1", N, 35, 2, 0)}, "node-0 / node-0"},
      {"direct keeps its margin on the score", margin,
       {measured("direct", D, 40, 2, 0), measured("node-0", N, 30, 2, 0)}, "direct / direct"},
      {"direct with loss loses its margin", margin,
       {measured("direct", D, 40, 2, 5), measured("node-0", N, 30, 2, 0)}, "node-0 / node-0"},
      {"the previous choice stays within its margin", with([](ChoiceRules& r) { r.previousBest = "node-1"; }),
       {measured("node-0", N, 30, 2, 0), measured("node-1", N, 39, 2, 0)}, "node-1 / node-1"},
      {"the previous choice yields to a clearly better route", with([](ChoiceRules& r) { r.previousBest = "node-1"; }),
       {measured("node-0", N, 30, 2, 0), measured("node-1", N, 41, 2, 0)}, "node-0 / node-0"},
      {"a previous direct choice keeps both margins", with([](ChoiceRules& r) { r.previousBest = "direct"; }),
       {measured("direct", D, 50, 2, 0), measured("node-0", N, 30, 2, 0)}, "direct / direct"},
      {"a previous choice that failed holds nothing", with([](ChoiceRules& r) { r.previousBest = "node-1"; }),
       {measured("node-0", N, 30, 2, 0), node("node-1", 0, false)}, "node-0 / node-0"},
      {"a route passed over after a bad session", with([](ChoiceRules& r) { r.passedOver = {{"node-0", "x"}}; }),
       {measured("node-0", N, 20, 1, 0), measured("node-1", N, 80, 1, 5)}, "node-1 / node-1"},
      {"passed over, but nothing else passed", with([](ChoiceRules& r) { r.passedOver = {{"node-0", "x"}}; }),
       {measured("node-0", N, 20, 1, 0), node("node-1", 0, false), direct(0, false)}, "node-0 / node-0"},
      {"passed over is stronger than the previous choice",
       with([](ChoiceRules& r) {
         r.passedOver = {{"node-0", "x"}};
         r.previousBest = "node-0";
       }),
       {measured("node-0", N, 20, 1, 0), measured("node-1", N, 50, 1, 0)}, "node-1 / node-1"},
      {"forced proxy takes a passed-over node over direct",
       with([](ChoiceRules& r) {
         r.forceProxy = true;
         r.passedOver = {{"node-0", "x"}};
       }),
       {measured("direct", D, 10, 1, 0), measured("node-0", N, 50, 1, 0)}, "node-0 / node-0"},
      {"forced proxy compares scores among proxies", with([](ChoiceRules& r) { r.forceProxy = true; }),
       {measured("direct", D, 10, 1, 0), measured("node-0", N, 50, 1, 10), measured("node-1", N, 70, 1, 0)},
       "node-1 / node-1"},
      {"the player's own route is kept even when passed over",
       with([](ChoiceRules& r) {
         r.manualRoute = true;
         r.lastRoute = "node-0";
         r.passedOver = {{"node-0", "x"}};
       }),
       {measured("node-0", N, 20, 1, 0), measured("node-1", N, 80, 1, 0)}, "node-1 / node-0"},
      {"equal scores keep the stages' order", margin,
       {measured("warp-a-1", RouteKind::Warp, 30, 0, 0), measured("node-0", N, 26, 4, 0)}, "node-0 / node-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(chooseRoute(c.routes, c.rules)), c.expected);
  }
  EXPECT_EQ(routeScore(*measured("node-0", N, 30, 5, 10)), 30 + 5 + 40);
}

// The early choice stays exact under the whole rule: whenever it says settled, no verdict the
// pending routes may still give, alone or together, changes the choice. Random runs of a direct
// route, two nodes and WARP, with every rule in play.
TEST(EarlyChoice, SettledMeansNoVerdictCanChangeIt) {
  std::mt19937 random(41);
  const std::vector<std::pair<std::string, RouteKind>> routes = {
      {"direct", RouteKind::Direct}, {"node-0", RouteKind::Node}, {"node-1", RouteKind::Node}, {"warp-a-1", RouteKind::Warp}};
  const std::vector<std::string> warpIds = {"warp-a-1", "warp-b-2"};
  // Every verdict a route may give, from the grid: a failure or a pass.
  std::vector<ResultPtr> grid;
  const auto verdicts = [&](const std::string& id, RouteKind kind) {
    std::vector<ResultPtr> out{makeResult(id, kind, false, 0)};
    for (double ms : {0.0, 10.0, 25.0, 40.0})
      for (double jitter : {0.0, 15.0})
        for (double loss : {0.0, 10.0}) out.push_back(measured(id, kind, ms, jitter, loss));
    return out;
  };
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  int settledWithPending = 0;
  for (int scenario = 0; scenario < 3000; ++scenario) {
    ChoiceRules rules{.preferDirectMarginMs = 12, .forceProxy = random() % 3 == 0, .manualRoute = random() % 3 == 0,
                      .lastRoute = pick({"", "node-0", "node-1", "warp-a-1", "warp-b-2"}),
                      .previousBest = pick({"", "direct", "node-0", "node-1", "warp-a-1", "warp-b-2"}),
                      .passedOver = {}};
    for (const std::string id : {"direct", "node-0", "node-1", "warp-a-1", "warp-b-2"})
      if (random() % 4 == 0) rules.passedOver[id] = "x";
    std::vector<ResultPtr> results;
    std::vector<PendingRoute> pending;
    for (const auto& [id, kind] : routes) {
      if (random() % 2 == 0) {
        if (kind == RouteKind::Warp)
          pending.push_back({.kind = kind, .id = "", .idPrefix = "warp-"});
        else
          pending.push_back({.kind = kind, .id = id, .idPrefix = ""});
        continue;
      }
      const auto all = verdicts(kind == RouteKind::Warp ? pick(warpIds) : id, kind);
      results.push_back(all[random() % all.size()]);
    }
    if (!choiceSettled(results, pending, rules) || pending.empty()) continue;
    ++settledWithPending;
    const std::string now = shown(chooseRoute(results, rules));
    // Every combination of the pending routes' verdicts, in the stages' order after the results.
    std::vector<std::vector<ResultPtr>> options;
    for (const PendingRoute& p : pending) {
      std::vector<ResultPtr> o;
      for (const std::string& id : p.id.empty() ? warpIds : std::vector<std::string>{p.id})
        for (const auto& v : verdicts(id, p.kind)) o.push_back(v);
      options.push_back(o);
    }
    std::vector<size_t> at(options.size(), 0);
    for (;;) {
      std::vector<ResultPtr> all = results;
      for (size_t i = 0; i < options.size(); ++i) all.push_back(options[i][at[i]]);
      ASSERT_EQ(shown(chooseRoute(all, rules)), now) << "scenario " << scenario;
      size_t i = 0;
      while (i < at.size() && ++at[i] == options[i].size()) at[i++] = 0;
      if (i == at.size()) break;
    }
  }
  EXPECT_GT(settledWithPending, 20);
}

// The player's pick and the choice of the check after it: a pick of their own goes on being
// offered while it passes; picking the recommended route leaves the choice to the check again.
TEST(PlayersPick, OnlyAPassedRouteAndOnlyAnotherThanTheBestIsTheirOwn) {
  const std::vector<ResultPtr> results = {direct(30), node("node-a", 50), node("node-b", 9, false)};
  struct Case {
    std::string id;
    std::string picked;  // "-" for no pick
    std::string next;    // the next check's choice over the same verdicts
  };
  const std::vector<Case> cases = {
      {"node-a", "node-a own", "direct / node-a"},
      {"direct", "direct", "direct / direct"},
      {"node-b", "-", "-"},
      {"nowhere", "-", "-"},
      {"", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<Pick> pick = pickRoute(results, "direct", c.id);
    EXPECT_EQ(pick ? pick->route + (pick->own ? " own" : "") : "-", c.picked);
    if (!pick) continue;
    const ChoiceRules rules{.preferDirectMarginMs = 0, .forceProxy = false, .manualRoute = pick->own,
                            .lastRoute = pick->route, .previousBest = "", .passedOver = {}};
    EXPECT_EQ(shown(chooseRoute(results, rules)), c.next);
  }
}

}  // namespace
}  // namespace vesk
