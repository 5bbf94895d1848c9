// The early choice on a network that filters the game, through the real core: the check chooses a
// node and play may start while the parts that cannot change that choice are still under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "realcore/filtered.h"

namespace vesk {
namespace {

using namespace vesk::test;
using ::testing::StartsWith;

TEST_F(FilteredNetwork, ChoosesANodeWhileTheSilentPartsAreStillUnderWay) {
  startScenario(/*filtered=*/true, 3);
  const CheckState chosen = startAndWaitForTheChoice();
  ASSERT_TRUE(chosen.Running) << "chosen only at the end of the check\n" << log();
  ASSERT_TRUE(chosen.Chosen);
  EXPECT_THAT(chosen.Selected, StartsWith("ss-"));
  EXPECT_EQ(chosen.Best, chosen.Selected);
  // The node's verdict is in while its silent target still waits for its answer.
  const CheckResult* node = find(chosen, chosen.Selected);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->OK) << node->Error;
  EXPECT_TRUE(node->UDP);
  ASSERT_EQ(node->Targets->size(), 2u);
  EXPECT_TRUE((*node->Targets)[0].OK);
  EXPECT_TRUE((*node->Targets)[1].Running);
  // The direct route has failed by then: its game-server parts did, while its targets go on.
  const CheckResult* direct = find(chosen, "direct");
  ASSERT_NE(direct, nullptr);
  EXPECT_FALSE(direct->OK);
  EXPECT_EQ(direct->Error, "Игровой сервер недоступен");
  EXPECT_THAT(log(), ::testing::ContainsRegex(" check: маршрут выбран за [0-9.]+m?s: ss-"));

  // The rest completes without changing the choice.
  const CheckState end = waitForTheEnd();
  EXPECT_TRUE(end.Done);
  EXPECT_EQ(end.Selected, chosen.Selected);
  EXPECT_EQ(end.Best, chosen.Best);
  EXPECT_EQ(end.Summary, chosen.Summary);
  for (const auto& r : *end.Results) {
    if (!r->Targets) continue;
    for (const TargetResult& t : *r->Targets) EXPECT_FALSE(t.Running) << r->Cand.ID << " " << t.Name;
  }
  const CheckResult* silent = find(end, chosen.Selected);
  EXPECT_FALSE((*silent->Targets)[1].OK);
  const CheckResult* warp = find(end, "warp");
  ASSERT_NE(warp, nullptr);
  EXPECT_EQ(warp->Error,
            "Cloudflare WARP не ответил ни на одной точке входа — возможно, ваша сеть его не пропускает. "
            "Выберите другой маршрут.");
}

}  // namespace
}  // namespace vesk
