#pragma once
// Shared set-up for the check tests: a fresh data directory with the log, and configurations
// that point at servers on loopback.
#include <filesystem>
#include <memory>
#include <string>

#include "check/state.h"
#include "config/config.h"

namespace vesk::testing {

// Once per process: LOCALAPPDATA in a new temporary folder, initPaths, and the launcher log.
void useTempDataDir();
std::filesystem::path logPath();
// Everything the log holds so far.
std::string readLog();

// The built-in configuration with the game server at 127.0.0.1:port, no targets, WARP off,
// no nodes, and short limits.
RemoteConfig loopbackConfig(int port);

// A result as a finished route test leaves it.
ResultPtr makeResult(const std::string& id, RouteKind kind, bool ok, double pingMs,
                     const std::string& name = "");

// The live check state back to its start: nothing run yet.
void resetCheckState();

}  // namespace vesk::testing
