#pragma once
// The WARP stage of a check run: entry points ranked by ICMP, probed all at once through one
// shared probe core, with the results that probing them one after another would give.
#include <filesystem>
#include <string>

#include "config/config.h"
#include "warp/warp.h"

namespace vesk {

void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config);

}  // namespace vesk
