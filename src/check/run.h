#pragma once
// The check run: tests every candidate route and chooses Best and Selected.
#include <string>
#include <vector>

#include "check/state.h"
#include "config/config.h"

namespace vesk {

// True when a new run was started, false when one was already running.
bool startCheck();
void runCheck();
// Ends the run with the given error text (empty for none) and makes the route choice by the
// run's configuration.
void finishCheck(const RemoteConfig& config, const std::string& error);

// The player picks the route id for play: false, and nothing changed, unless it passed the
// check. The pick is remembered for the checks that follow.
bool selectRoute(const std::string& id);

// The proxy-node routes of a configuration, in its order. A node without an id is "node-" and
// its index in the whole list; disabled nodes and nodes without an outbound are left out.
std::vector<Candidate> nodeCandidates(const RemoteConfig& config);

}  // namespace vesk
