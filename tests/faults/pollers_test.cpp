// Many pages polling the state at once: every answer arrives, and afterwards the launcher holds
// no more threads, handles or memory than before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "faults/harness.h"
#include "support/testenv.h"

namespace vesk::faults {
namespace {

using namespace std::chrono_literals;

int envSeconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST(Pollers, TwoHundredPagesPollingStateAllAnsweredAndResourcesReturn) {
  vesk::test::TempDir base;
  writeLoopbackConfig(base.path());
  LauncherProcess launcher({.base = base.path()});
  ASSERT_TRUE(launcher.waitReady());

  // The start-up task and the configuration fetch are over after a few seconds.
  std::this_thread::sleep_for(3s);
  auto warm = launcher.client();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(warm.Get("/api/state")->status, 200);
  warm.stop();
  std::this_thread::sleep_for(6s);  // the warm-up connection's keep-alive ends
  const auto before = usageOf(launcher.pid());
  ASSERT_TRUE(before);

  constexpr int kPollers = 200;
  const auto duration = std::chrono::seconds(envSeconds("VESK_FAULT_POLL_SECONDS", 60));
  std::atomic<int> answered{0}, failed{0};
  std::mutex failMu;
  std::string firstFailure;
  std::vector<std::vector<long>> latencies(kPollers);
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      // A poll every 0.5 s, as the page polls while something is under way. Half keep their
      // connection open as a browser does; each of those holds one of the server's fixed pool
      // of threads while open, so the limits are generous. The other half connect anew for
      // every poll, a burst of connection attempts.
      auto c = launcher.client(60s);
      c.set_connection_timeout(std::chrono::seconds(60));
      c.set_keep_alive(p % 2 == 0);
      while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        auto r = c.Get("/api/state?since=0");
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        latencies[p].push_back(ms);
        if (r && r->status == 200 && r->body.starts_with("{")) {
          ++answered;
        } else {
          ++failed;
          std::lock_guard lock(failMu);
          if (firstFailure.empty())
            firstFailure = r ? "status " + std::to_string(r->status) : httplib::to_string(r.error());
        }
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  Usage peak = *before;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1s);
    if (auto u = usageOf(launcher.pid())) {
      peak.rssKiB = std::max(peak.rssKiB, u->rssKiB);
      peak.threads = std::max(peak.threads, u->threads);
      peak.fds = std::max(peak.fds, u->fds);
    }
  }
  for (auto& t : pollers) t.join();
  std::printf("pollers: %d answers in %llds\n", answered.load(), static_cast<long long>(duration.count()));
  for (int keep = 1; keep >= 0; --keep) {
    std::vector<long> all;
    for (int p = 0; p < kPollers; ++p)
      if ((p % 2 == 0) == (keep == 1)) all.insert(all.end(), latencies[p].begin(), latencies[p].end());
    std::sort(all.begin(), all.end());
    auto pct = [&all](double q) { return all.empty() ? 0L : all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))]; };
    std::printf("pollers: %s: %zu answers, latency ms p50 %ld p90 %ld p99 %ld max %ld\n",
                keep ? "kept-alive connections" : "new connection per poll", all.size(), pct(0.5), pct(0.9),
                pct(0.99), pct(1.0));
  }
  std::printf("pollers: before %ld KiB %d threads %d fds; peak %ld KiB %d threads %d fds\n", before->rssKiB,
              before->threads, before->fds, peak.rssKiB, peak.threads, peak.fds);
  EXPECT_EQ(failed.load(), 0) << "first failure: " << firstFailure;
  EXPECT_GT(answered.load(), kPollers * 2);

  // The server's pool is fixed and kept-alive connections end a few seconds after the last poll.
  std::optional<Usage> after;
  const bool settled = test::waitUntil(
      [&] {
        after = usageOf(launcher.pid());
        return after && after->threads <= before->threads && after->fds <= before->fds;
      },
      20s);
  ASSERT_TRUE(after);
  std::printf("pollers: after %ld KiB %d threads %d fds\n", after->rssKiB, after->threads, after->fds);
  EXPECT_TRUE(settled) << "threads " << before->threads << " -> " << after->threads << ", fds " << before->fds
                       << " -> " << after->fds;
  // Memory: the allocator keeps some of what the burst used, but it must not grow with the load.
  // A sanitizer's allocator holds freed memory back on purpose (and finds leaks itself).
  if (!std::getenv("VESK_SANITIZER")) {
    EXPECT_LT(after->rssKiB, before->rssKiB + 32 * 1024);
  }
  EXPECT_TRUE(launcher.alive());
}

}  // namespace
}  // namespace vesk::faults
