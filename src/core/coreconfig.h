#pragma once
// What an elevated core mode accepts from the player's control folder: "tun.json" and
// "resolve.json" only in the form the launcher writes them. Anything else might steer a core that
// runs with administrator rights (a log written into a system folder, a download into a folder of
// someone's choice), so it is refused with a text for the player.
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace vesk {

// The tunnel configuration, checked member by member and kind by kind. The paths the core writes
// to (its log, its cache file) must be those the launcher names in ctl; they are moved into home.
// The route's own outbound or endpoint is the community's node object: one of the proxy kinds,
// naming no file. The networks the tunnel captures are no wider than /24 unless they are the
// fake range or among wideNets (trustedWideNets).
Result<std::string> acceptTunConfig(const std::string& text, const std::filesystem::path& ctl,
                                    const std::filesystem::path& home, const std::vector<std::string>& wideNets);

// "resolve.json": its four members, the launcher's adapter name, host names, networks and IPv4
// name servers.
struct ResolveFile {
  std::string adapter;
  std::vector<std::string> hosts;
  std::vector<std::string> knownNets;
  std::vector<std::string> servers;
};
Result<ResolveFile> acceptResolveFile(const std::string& text);

// Where an elevated core mode may read the player's files: inside the player's data folder (the
// folder that holds "run/core", the control folder), and only files that player owns.
struct PlayerFiles {
  std::filesystem::path dataFolder;
  std::string account;
};
// The player's data folder for a control folder, or an error when it is not the data folder's
// "run/core".
Result<PlayerFiles> playerFilesFor(const std::filesystem::path& ctl, const std::string& account);

// The networks wider than /24 that the built-in configuration, or the cached one at remote when the
// release key signed it, lists for the tunnel (StaticNets, ProxyCIDRs).
std::vector<std::string> trustedWideNets(const std::filesystem::path& remote, const PlayerFiles& player);

// The routing core of the release archive the launcher kept, unpacked into folder (emptied first)
// when the archive's SHA-256 is the one the built-in configuration names, or the one named by the
// cached configuration at remote when the release key signed it (remote + ".sig"). Both files are
// read once, as the player's files; the error is for the player.
Result<std::filesystem::path> acceptCoreArchive(const std::filesystem::path& archive,
                                                const std::filesystem::path& remote,
                                                const std::filesystem::path& folder, const PlayerFiles& player);

}  // namespace vesk
