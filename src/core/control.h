#pragma once
// The launcher and core mode share no memory: they meet in core mode's command line and in files.
// The launcher names the route and the files core mode checks; it asks core mode to stop with a
// flag in the player's control folder ("run/core" of the data folder). Core mode reports its state
// in "core.json" in its home (its protected folder when elevated, else the control folder), beside
// the core's configuration and logs. Both sides take the names and the state's form from here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vesk {

// In the control folder: written by the launcher, only looked at by core mode.
inline constexpr const char* kStopFlag = "stop.flag";
// In core mode's home.
inline constexpr const char* kCoreStateFile = "core.json";
inline constexpr const char* kCoreStateTwin = "core.json.tmp";  // "core.json" is replaced through it
inline constexpr const char* kCoreConfigFile = "tun.json";
inline constexpr const char* kCoreLogFile = "sing-box.log";
inline constexpr const char* kCoreOutputFile = "sing-box.stderr.log";
inline constexpr const char* kCoreWorkFolder = "sb";
inline constexpr const char* kCoreModeLog = "core.log";

// The state core mode reports in "core.json"; Unknown stands for any other text.
enum class CoreState { Starting, Running, Stopped, Error, Unknown };
std::string_view stateText(CoreState s);
CoreState parseCoreState(std::string_view text);

// The content of "core.json".
struct coreFile {
  CoreState State = CoreState::Unknown;
  int64_t PID = 0;  // the routing core's process id while running
  std::string Error;
  std::string Run;      // the launcher's id of the start this file belongs to
  std::string Updated;  // RFC 3339 local time of the write
};
Json toJson(const coreFile& f);
Result<coreFile> parseCoreFile(const std::string& text);

// What the launcher asks of core mode: the core (bin, or elevated its release archive checked
// against the configuration at remote), the route by its name only (routeArgument), the control
// folder, the launcher's process id and the id of this start.
struct CoreModeArgs {
  std::string bin;
  std::string archive;
  std::string remote;
  std::string route;
  std::string ctl;
  int64_t parent = 0;
  std::string run;
};
// Core mode's command line, without the program. Each value goes with its flag ("--bin=…"): the
// command-line filter drops separate arguments that begin with "/", which every absolute path does
// outside Windows. An elevated start passes them joined by the Windows rules (joinCommandLine).
std::vector<std::string> coreModeArgs(const CoreModeArgs& a);

}  // namespace vesk
