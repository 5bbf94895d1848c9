#include "check/state.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace vesk {
namespace {

using test::makeResult;

// A missing list and an empty one both give an empty vector, so this helper cannot tell them
// apart.
std::vector<std::string> ids(const CheckState& s) {
  std::vector<std::string> out;
  if (s.Results)
    for (const auto& r : *s.Results) out.push_back(r->Cand.ID);
  return out;
}

class CheckStateTest : public test::ConfiguredTest {};

TEST_F(CheckStateTest, FreshStateSerialisesWithNullResultsAndNoOptionalKeys) {
  // Before the first result the list is null, not an empty array. Stage, best, selected and
  // summary are written even when empty; error and finishedAt are left out.
  EXPECT_EQ(dumpJson(toJson(snapshotCheck())),
            R"({"running":false,"stage":"","progress":0.0,"results":null,"best":"","selected":"","chosen":false,)"
            R"("done":false,)"
            R"("summary":""})");
}

TEST_F(CheckStateTest, FinishedStateWritesKeysInFieldOrder) {
  // Error and finish time are filled in so that the optional keys appear too and their place in
  // the order can be checked.
  withCheckState([](CheckState& s) {
    s.Stage = "Готово";
    s.Progress = 1;
    s.Best = "direct";
    s.Selected = "direct";
    s.Done = true;
    s.Error = "ядро недоступно";
    s.FinishedAt = "12:05";
    s.Summary = "Лучший маршрут: Напрямую — 40 мс";
  });
  addResult(makeResult("direct", RouteKind::Direct, true, 40));
  Json j = toJson(snapshotCheck());
  std::vector<std::string> keys;
  // Iteration follows the order in which the keys were written, so comparing the list as a whole
  // also catches a key that moved.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "stage", "progress", "results", "best", "selected", "chosen", "done",
                                            "error", "finishedAt", "summary"}));
  EXPECT_EQ(j["finishedAt"], "12:05");
  EXPECT_EQ(j["results"].size(), 1u);
}

TEST(CheckResultJson, FlatObjectWithCandidateFirstAndOptionalTextsLeftOut) {
  CheckResult r;
  r.Cand = {.ID = "node-2", .Name = "Франкфурт", .Kind = RouteKind::Node, .Region = "DE", .Detail = "Сервер Vesk",
            .Outbound = R"({"type":"vless"})", .Endpoint = true};
  r.OK = true;
  r.PingMs = 41.5;
  r.PingMethod = "udp";
  r.UDP = true;
  r.Samples = 20;
  r.JitterMs = 6;
  r.LossPct = 5;
  r.Targets = std::vector<TargetResult>{
      {.Name = "Игровой сервер", .Group = "Vesk", .OK = true, .Required = true, .Ms = 12, .Status = 200, .Err = ""},
      {.Name = "Ресурсы RedM", .Group = "RedM", .OK = false, .Required = false, .Ms = 0, .Status = 0,
       .Err = "таймаут"}};
  EXPECT_EQ(dumpJson(toJson(r)),
            R"({"id":"node-2","name":"Франкфурт","kind":"node","region":"DE","detail":"Сервер Vesk","ok":true,)"
            R"("pingMs":41.5,"jitterMs":6.0,"lossPct":5.0,"pingMethod":"udp","udp":true,"samples":20,"score":67.5,)"
            R"("quality":"пинг 42 мс · небольшие скачки ±6 мс · потери 5 %","targets":[)"
            R"({"name":"Игровой сервер","group":"Vesk","ok":true,"required":true,"ms":12.0,"status":200},)"
            R"({"name":"Ресурсы RedM","group":"RedM","ok":false,"required":false,"ms":0.0,"status":0,)"
            R"("err":"таймаут"}]})");

  CheckResult failed;
  failed.Cand = {.ID = "warp", .Name = "Cloudflare WARP", .Kind = RouteKind::Warp, .Region = "", .Detail = "Регистрация",
                 .Outbound = "", .Endpoint = false};
  failed.Error = "WARP недоступен: таймаут";
  failed.Warn = "w";
  Json j = toJson(failed);
  EXPECT_TRUE(j["targets"].is_null());
  // A route that failed has no score and no words for its quality.
  EXPECT_FALSE(j.contains("score"));
  EXPECT_FALSE(j.contains("quality"));
  EXPECT_EQ(j["error"], "WARP недоступен: таймаут");
  EXPECT_EQ(j.back(), "w");  // "warn" is last
}

TEST_F(CheckStateTest, SnapshotPutsPassedFirstThenByPingKeepingOrderOfAddition) {
  // The names tell the expected place. A failed 5 ms comes after a passed 80 ms, failed results
  // are sorted by ping among themselves, so 0 precedes 5, and the tie at 30 keeps the order of
  // addition.
  addResult(makeResult("fail-low", RouteKind::Node, false, 5));
  addResult(makeResult("slow", RouteKind::Node, true, 80));
  addResult(makeResult("tie-a", RouteKind::Node, true, 30));
  addResult(makeResult("fail-zero", RouteKind::Warp, false, 0));
  addResult(makeResult("tie-b", RouteKind::Node, true, 30));
  EXPECT_EQ(ids(snapshotCheck()), (std::vector<std::string>{"tie-a", "tie-b", "slow", "fail-zero", "fail-low"}));
  // The live list keeps the order of addition.
  std::vector<std::string> live;
  withCheckState([&](CheckState& s) {
    for (const auto& r : *s.Results) live.push_back(r->Cand.ID);
  });
  EXPECT_EQ(live, (std::vector<std::string>{"fail-low", "slow", "tie-a", "fail-zero", "tie-b"}));
}

TEST_F(CheckStateTest, ResultWithKnownIdReplacesTheOldOneInPlace) {
  addResult(makeResult("direct", RouteKind::Direct, false, 0));
  addResult(makeResult("node-0", RouteKind::Node, true, 50));
  // Takes over slot 0 from the failed result with the same id instead of being appended, so the
  // list stays at two.
  addResult(makeResult("direct", RouteKind::Direct, true, 20));
  std::vector<ResultPtr> live;
  // The list is copied out inside the callback, so the checks below do not read the shared state
  // itself.
  withCheckState([&](CheckState& s) { live = *s.Results; });
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]->Cand.ID, "direct");
  EXPECT_TRUE(live[0]->OK);
  EXPECT_EQ(live[0]->PingMs, 20);
}

TEST_F(CheckStateTest, NegativeProgressChangesOnlyTheStageText) {
  setStage("Проверяем прямое соединение…", 0.05);
  // A negative progress means "keep the current one", which lets a step change the text without
  // moving the bar: 0.05 stays.
  setStage("Загрузка ядра", -1);
  CheckState s = snapshotCheck();
  EXPECT_EQ(s.Stage, "Загрузка ядра");
  EXPECT_DOUBLE_EQ(s.Progress, 0.05);
  // Zero is an ordinary value, not a request to keep the old one, so it does reset the progress.
  setStage("Подготовка…", 0);
  EXPECT_DOUBLE_EQ(snapshotCheck().Progress, 0);
}

TEST(CandidateRegistry, LaterCandidateReplacesAndUnknownIdIsAbsent) {
  putCand({.ID = "reg-node", .Name = "A", .Kind = RouteKind::Node, .Region = "", .Detail = "", .Outbound = "{\"a\":1}",
           .Endpoint = false});
  // The second entry differs in name, outbound and flag, so a merge that kept a field of the first
  // would show.
  putCand({.ID = "reg-node", .Name = "B", .Kind = RouteKind::Node, .Region = "", .Detail = "", .Outbound = "{\"b\":2}",
           .Endpoint = true});
  auto c = getCand("reg-node");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "B");
  EXPECT_EQ(c->Outbound, "{\"b\":2}");
  EXPECT_TRUE(c->Endpoint);
  EXPECT_FALSE(getCand("no-such-route"));
}

}  // namespace
}  // namespace vesk
