#pragma once
// Core mode: the elevated process that runs the routing core for the tunnel.
#include <cstdint>
#include <string>

namespace vesk {

void runCore(const std::string& bin, const std::string& configPath, const std::string& ctlDir, int64_t parentPid);

}  // namespace vesk

namespace vesk {
// True when a game process (name starting "redm", or "rdr2.exe", ignoring case) runs.
bool gameRunning();
}  // namespace vesk
