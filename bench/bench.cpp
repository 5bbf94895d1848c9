#include "bench.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace vesk::bench {

std::optional<Memory> memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    const long kib = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    if (line.starts_with("Rss:")) m.residentKiB = kib;
    if (line.starts_with("Private_Dirty:")) m.privateKiB = kib;
  }
  return m;
}

std::optional<Cpu> cpuOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The name in parentheses may hold blanks; the fields after it are plain numbers. utime, stime,
  // cutime and cstime are fields 14 to 17: the 12th to 15th counted from the state (field 3).
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long utime = 0, stime = 0, cutime = 0, cstime = 0;
  if (!(fields >> utime >> stime >> cutime >> cstime)) return std::nullopt;
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return Cpu{static_cast<double>(utime + stime) / tick, static_cast<double>(cutime + cstime) / tick};
}

}  // namespace vesk::bench
