#pragma once
// Core mode: the elevated process that runs the routing core for the tunnel and reports
// its state through files in the control directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.h"
#include "util/task.h"

namespace vesk {

struct Flags;
// The process entry of core mode (after the command line is parsed): elevated, it works in its
// protected folder and logs there; otherwise in the player's control folder as the player.
int runCoreMode(const Flags& flags);

// Where core mode will keep "core.json" and the core's logs, as the launcher sees it: the
// player's protected folder when core mode runs elevated, else the control folder.
bool coreModeElevated();
std::filesystem::path coreHome(const std::filesystem::path& ctlDir);

// What core mode was asked to do. home is the folder it writes to: its protected folder when
// elevated, the control folder otherwise. Elevated, it runs the core of archive (checked against
// the configurations it trusts) rather than bin. route names the route only (routeArgument); the
// core's configuration is built from the configuration at remote.
struct CoreRun {
  std::string bin;
  std::string archive;
  std::string remote;
  std::string route;
  std::string ctlDir;
  int64_t parentPid = 0;
  std::string runId;
  std::filesystem::path home;
  bool elevated = false;
  std::string account;  // the player, when elevated (playerAccount)
};
// The whole of core mode; returns when the core has stopped or failed.
void runCore(const CoreRun& run);

// Replaces "core.json" through "core.json.tmp" and a rename, stamping the time; failures are ignored.
void writeCoreFile(const std::filesystem::path& home, CoreState state, int64_t pid,
                   const std::string& error, const std::string& runId = "");

// What the route refresh asks again, and the networks the tunnel already captures.
struct RouteRefresh {
  std::string adapter;
  std::vector<std::string> hosts;
  std::vector<std::string> knownNets;
  std::vector<std::string> servers;
};
// Every 20 s resolves the platform's hosts again and routes new networks through the TUN
// interface; returns when stop fires or there is nothing to refresh.
void refreshProxyRoutes(const RouteRefresh& refresh, std::shared_ptr<StopSignal> stop);

}  // namespace vesk
