#pragma once
// Core mode: the elevated process that runs the routing core for the tunnel and reports
// its state through files in the control directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/task.h"

namespace vesk {

// The content of "core.json".
struct coreFile {
  std::string State;  // "starting", "running", "stopped" or "error"
  int64_t PID = 0;    // the routing core's process id while "running"
  std::string Error;
  std::string Updated;  // RFC 3339 local time of the write
};

Json toJson(const coreFile& f);

// The whole of core mode; returns when the core has stopped or failed.
void runCore(const std::string& bin, const std::string& configPath, const std::string& ctlDir, int64_t parentPid);

// Replaces "core.json" through "core.json.tmp" and a rename, stamping the time; failures are ignored.
void writeCoreFile(const std::filesystem::path& ctlDir, const std::string& state, int64_t pid,
                   const std::string& error);

// Every 20 s resolves the platform's hosts named in "resolve.json" again and routes new
// networks through the TUN interface; returns when stop fires or there is nothing to refresh.
void refreshProxyRoutes(const std::filesystem::path& ctlDir, std::shared_ptr<StopSignal> stop);

// True when a game process (name starting "redm", or "rdr2.exe", ignoring case) runs.
bool gameRunning();
// The name test of gameRunning for one executable file name.
bool isGameName(std::string_view name);

}  // namespace vesk
