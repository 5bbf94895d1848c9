#pragma once
// Shared pieces of the check tests: configurations that point at servers on loopback, and
// results as finished route tests leave them.
#include <memory>
#include <string>

#include "check/state.h"
#include "config/config.h"
#include "support/fixtures.h"

namespace vesk::test {

// The built-in configuration with the game server at 127.0.0.1:port, no targets, WARP off,
// no nodes, and short limits.
RemoteConfig loopbackConfig(int port);

// A result as a finished route test leaves it.
ResultPtr makeResult(const std::string& id, RouteKind kind, bool ok, double pingMs,
                     const std::string& name = "");

}  // namespace vesk::test
