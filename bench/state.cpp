// The launcher at rest and under its pages' polling: private and resident memory, threads and
// open handles of an idle launcher; "/api/state" latency with 20 pages polling twice a second;
// and the request rate that one core's worth of the launcher's CPU time serves. Prints table rows
// (bench/bench.h). Usage: bench_state [polling seconds] (default 20).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "faults/harness.h"
#include "support/testenv.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace vesk;
using namespace vesk::faults;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 20;
constexpr auto kPollEvery = 500ms;

// A page's connection: kept alive between polls, as a browser keeps it.
httplib::Client pageClient(const LauncherProcess& launcher) {
  auto c = launcher.client();
  c.set_keep_alive(true);
  return c;
}

void idleFigures(const LauncherProcess& launcher) {
  const auto memory = bench::memoryOf(launcher.pid());
  const auto usage = usageOf(launcher.pid());
  if (!memory || !usage) {
    bench::row("idle launcher", "not readable from /proc");
    return;
  }
  const double privateMB = static_cast<double>(memory->privateKiB) * 1024 / 1e6;
  bench::row("idle private memory", fmt::format("{:.1f} MB", privateMB), "< 8 MB", privateMB < 8);
  bench::row("idle resident memory (shared library pages included)",
             fmt::format("{:.1f} MiB", static_cast<double>(memory->residentKiB) / 1024));
  bench::row("idle threads / open handles (fds)", fmt::format("{} / {}", usage->threads, usage->fds));
}

// Every page polls "/api/state" every 0.5 s, each at its own phase, and notes every answer's time.
void pollingLatency(const LauncherProcess& launcher, std::chrono::seconds duration) {
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  std::vector<std::thread> pages;
  const auto end = Clock::now() + duration;
  for (int p = 0; p < kPages; ++p) {
    pages.emplace_back([&, p] {
      auto client = pageClient(launcher);
      auto next = Clock::now() + kPollEvery * p / kPages;
      std::vector<double> mine;
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += kPollEvery;
        const auto start = Clock::now();
        auto r = client.Get("/api/state");
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        mine.push_back(bench::msSince(start));
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : pages) t.join();
  const double p50 = bench::percentile(latencies, 0.5), p99 = bench::percentile(latencies, 0.99);
  bench::row(fmt::format("\"/api/state\" latency, {} pages × 2/s ({} answers, {} failed)", kPages, latencies.size(),
                         failures.load()),
             fmt::format("p50 {:.2f} ms, p99 {:.2f} ms", p50, p99), "p99 < 5 ms", p99 < 5 && failures == 0);
}

// Two clients ask as fast as they are answered; the rate is set against the CPU time the
// launcher spent, so that it reads as what one core sustains whatever else the machine runs.
void sustainedRate(const LauncherProcess& launcher) {
  constexpr auto kFor = 5s;
  std::atomic<long> answered{0};
  const auto cpuBefore = bench::cpuOf(launcher.pid());
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&] {
      auto client = pageClient(launcher);
      while (Clock::now() - start < kFor)
        if (auto r = client.Get("/api/state"); r && r->status == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto cpuAfter = bench::cpuOf(launcher.pid());
  if (!cpuBefore || !cpuAfter || cpuAfter->self <= cpuBefore->self) {
    bench::row("\"/api/state\" requests per CPU-second", "not readable from /proc");
    return;
  }
  bench::row("\"/api/state\" requests per second one core sustains (per CPU-second of the launcher)",
             fmt::format("{:.0f} (achieved {:.0f}/s over {:.0f} s with 2 clients, {:.2f} CPU-s)",
                         static_cast<double>(answered) / (cpuAfter->self - cpuBefore->self),
                         static_cast<double>(answered) / wall, wall, cpuAfter->self - cpuBefore->self));
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::max(2, std::atoi(argv[1])) : 20);
  vesk::test::TempDir base;
  writeLoopbackConfig(base.path(), R"({"warp": {"enabled": false}, "nodes": []})");
  LauncherProcess launcher({.base = base.path()});
  if (!launcher.waitReady()) {
    std::fprintf(stderr, "bench_state: the launcher did not start\n");
    return 1;
  }
  // Rest: the start-up task and the configuration fetch have run and failed against loopback.
  std::this_thread::sleep_for(5s);
  idleFigures(launcher);
  pollingLatency(launcher, duration);
  sustainedRate(launcher);
  return 0;
}
