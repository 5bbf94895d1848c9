#pragma once
// What an elevated core mode builds the route from. The launcher names only the route; core mode
// takes everything the routing core gets from the community's signed configuration and, for WARP,
// from the player's registration checked value by value. Nothing else the player's account writes
// reaches a core that runs with administrator rights.
#include <filesystem>
#include <functional>
#include <string>

#include "check/state.h"
#include "config/config.h"
#include "util/result.h"

namespace vesk {

// Where an elevated core mode may read the player's files: inside the player's data folder (the
// folder that holds "run/core", the control folder), and only files that player owns.
struct PlayerFiles {
  std::filesystem::path dataFolder;
  std::string account;
};
// The player's data folder for a control folder, or an error when it is not the data folder's
// "run/core".
Result<PlayerFiles> playerFilesFor(const std::filesystem::path& ctl, const std::string& account);

// The configuration a route is built from: the cached copy at remote when the release key signed
// it (remote + ".sig", both read once as the player's files), else the built-in one.
RemoteConfig trustedConfig(const std::filesystem::path& remote, const PlayerFiles& player);

// The route as the launcher names it to core mode: "node:" or "warp:" and the route's id. The
// direct route runs without the core and has none.
Result<std::string> routeArgument(const Candidate& route);

// The route named by routeArgument, built from config alone: a node that config lists, of a kind
// that only carries traffic and with only that kind's members; or a WARP entry point and port that
// config lists, with the WireGuard endpoint made from warpText, the player's "warp.json" (read only
// for WARP). The error is for the player.
Result<Candidate> trustedRoute(const std::string& route, const RemoteConfig& config,
                               const std::function<Result<std::string>()>& warpText);

// A node's object as a route may carry it: a proxy kind, and only the members that kind has.
Result<> acceptNodeObject(const std::string& outbound);

// Lets node objects carry the member "fakecore", the knobs of the tests' stand-in routing core.
// Only the test programs call it.
void acceptStandInKnobs();

// The routing core of the release archive the launcher kept, unpacked into folder (emptied first)
// when the archive's SHA-256 is the one the built-in configuration names, or the one named by the
// cached configuration at remote when the release key signed it (remote + ".sig"). Both files are
// read once, as the player's files; the error is for the player.
Result<std::filesystem::path> acceptCoreArchive(const std::filesystem::path& archive,
                                                const std::filesystem::path& remote,
                                                const std::filesystem::path& folder, const PlayerFiles& player);

}  // namespace vesk
