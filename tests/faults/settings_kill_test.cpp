// The launcher killed outright while the page saves settings as fast as it can: every time,
// "settings.json" parses and holds one whole record that was sent, and the next start reads it.
#include <gtest/gtest.h>

#include <random>

#include "faults/harness.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

using namespace std::chrono_literals;

// Record n: every field derives from n, so a mix of two records is visible.
Json record(int n) {
  return {{"redmPath", "/games/redm-" + std::to_string(n) + "/RedM.exe"},
          {"autoCheck", false},  // no check run may start on the next launch
          {"forceProxy", n % 2 == 1},
          {"closeOnPlay", n % 3 == 1}};
}

// The number of the whole record the file holds; -1 for anything else.
int recordNumber(const std::string& text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object() || doc->size() != 6) return -1;
  const std::string path = doc->value("redmPath", "");
  if (!path.starts_with("/games/redm-")) return -1;
  const int n = std::atoi(path.c_str() + 12);
  if (doc->value("forceProxy", !(n % 2 == 1)) != (n % 2 == 1) || doc->value("closeOnPlay", !(n % 3 == 1)) != (n % 3 == 1) ||
      doc->value("autoCheck", true))
    return -1;
  return n;
}

TEST(SettingsCrash, KilledDuringSavesLeavesOneWholeRecord) {
  vesk::test::TempDir base;
  writeLoopbackConfig(base.path());
  const auto file = base.path() / "VESK Launcher" / "settings.json";
  std::mt19937 rng(20240611);
  std::atomic<int> next{1};
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts where the killed one left off: a stale ui.json and the last record.
    LauncherProcess launcher({.base = base.path()});
    ASSERT_TRUE(launcher.waitReady());
    if (round > 0) {
      const int kept = recordNumber(vesk::test::slurp(file));
      auto shown = launcher.client().Get("/api/settings");
      ASSERT_TRUE(shown);
      auto doc = parseJson(shown->body);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->value("redmPath", ""), "/games/redm-" + std::to_string(kept) + "/RedM.exe")
          << "the restarted launcher reads what the file holds";
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        auto c = launcher.client(2s);
        while (!stop) {
          const int n = next++;
          (void)c.Post("/api/settings", dumpJson(record(n)), "application/json");
        }
      });
    }
    // The first round kills only after a first save, however long a busy machine takes to it.
    EXPECT_TRUE(vesk::test::waitUntil([&] { return recordNumber(vesk::test::slurp(file)) > 0; }, 10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(150, 900)(rng)));
    launcher.stop();
    stop = true;
    for (auto& t : writers) t.join();
    const std::string text = vesk::test::slurp(file);
    const int n = recordNumber(text);
    EXPECT_GT(n, 0) << "settings.json after the kill: " << text;
    EXPECT_LT(n, next.load());
  }
  EXPECT_GT(next.load(), kRounds * 10) << "the saves kept coming";
  // Temporary twins of a write cut short may stay behind; the file itself never is half.
}

}  // namespace
}  // namespace vesk::faults
