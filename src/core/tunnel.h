#pragma once
// The launcher's side of the tunnel: start and stop of core mode, and what its files tell of it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "check/state.h"
#include "core/coremode.h"
#include "util/result.h"

namespace vesk {

// Sets the control directory: the folder "core" inside "run" of the data directory.
void setControlDir();
// Empty until setControlDir has run.
std::filesystem::path controlDir();
// "core.json" of the control directory.
Result<coreFile> readCoreFile();
// Brings the routing core up in core mode for the candidate; the error text is for the player.
Result<> startTunnel(const Candidate& candidate);
// Asks core mode to stop and waits for it (about 12 s, then a forced end); the status is the
// caller's. An error, for the player, when the route still runs afterwards.
Result<> stopTunnel();
// The routing core that "core.json" names as running, while that program still runs: a route
// from before the launcher started. Its core mode is not known, so the one recorded is forgotten.
std::optional<int64_t> takeOverRunningCore();

// Notices a running route whose core mode or routing core has gone without writing a final
// state, which nobody will write any more. A vanished core mode is certain at once (its liveness
// is looked at before "core.json" is read again, so a final write just before its exit counts);
// a vanished core only after the grace in which a living core mode reports it itself.
class LostCoreWatch {
 public:
  // seen: "core.json" as last read, naming a running core.
  bool lost(const coreFile& seen, std::chrono::milliseconds grace);

 private:
  std::chrono::steady_clock::time_point coreGoneAt_{};  // zero while the core is seen
};

}  // namespace vesk
