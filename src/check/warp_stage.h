#pragma once
// The WARP stage of a check run: entry points ranked by ICMP, probed all at once through one
// shared probe core, with the results that probing them one after another would give.
#include <filesystem>
#include <string>

#include "check/report.h"
#include "config/config.h"
#include "warp/warp.h"

namespace vesk {

// Each entry point's verdict goes to the report once every entry point ranked before it has its
// own; the report hears settled() as soon as no further WARP verdict can come.
void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config, StageReport& report);
// On its own, with the stage's text and progress in the live check state.
void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config);

}  // namespace vesk
