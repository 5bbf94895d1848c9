#include "check/choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "helpers.h"

namespace vesk {
namespace {

using test::makeResult;

// What the choice shows: the recommended route and the one offered, "-" for none.
std::string shown(const std::optional<Choice>& c) { return c ? c->best->Cand.ID + " / " + c->selected : "-"; }

ResultPtr direct(double ms, bool ok = true) { return makeResult("direct", RouteKind::Direct, ok, ms); }
ResultPtr node(const std::string& id, double ms, bool ok = true) { return makeResult(id, RouteKind::Node, ok, ms); }
ResultPtr warp(const std::string& id, double ms, bool ok = true) { return makeResult(id, RouteKind::Warp, ok, ms); }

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
  const ChoiceRules margin{.preferDirectMarginMs = 12, .forceProxy = false, .manualRoute = false, .lastRoute = ""};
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
  const ChoiceRules margin{.preferDirectMarginMs = 12, .forceProxy = false, .manualRoute = false, .lastRoute = ""};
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

}  // namespace
}  // namespace vesk
