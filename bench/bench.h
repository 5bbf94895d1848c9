#pragma once
// What the benchmark programs share: the rows of the table that scripts/bench prints, order
// statistics, and figures the kernel keeps about a process.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::bench {

// One row of the table: "| figure | measured | goal | met |" on standard output. Progress and
// failures go to standard error, so scripts/bench keeps only the rows. met: nullopt when the
// figure has no goal.
inline void row(std::string_view figure, std::string_view measured, std::string_view goal = "—",
                std::optional<bool> met = std::nullopt) {
  std::printf("| %.*s | %.*s | %.*s | %s |\n", static_cast<int>(figure.size()), figure.data(),
              static_cast<int>(measured.size()), measured.data(), static_cast<int>(goal.size()), goal.data(),
              !met   ? "—"
              : *met ? "yes"
                     : "**no**");
  std::fflush(stdout);
}

// Milliseconds since a point of the steady clock.
inline double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The value below which the fraction p (0..1) of the samples lie (nearest rank).
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<size_t>(p * static_cast<double>(samples.size()) + 0.999999);
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}
inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// Memory that only this process holds and its resident set, KiB. Private means the dirty private
// pages (heap, stacks, written data pages), as Windows counts private bytes: a clean page of a
// library counts as private on Linux only while no other process maps that library, so counting
// them would measure the rest of the machine.
struct Memory {
  long privateKiB = 0;
  long residentKiB = 0;
};
std::optional<Memory> memoryOf(pid_t pid);
// User and system CPU time, in seconds, that the process has used so far, and that its children
// used once they have ended and been waited for.
struct Cpu {
  double self = 0;
  double children = 0;
};
std::optional<Cpu> cpuOf(pid_t pid);

}  // namespace vesk::bench
