#pragma once
// The WARP stage of a check run: entry points ranked by ICMP, probed through probe cores.
#include <filesystem>
#include <string>

#include "config/config.h"
#include "warp/warp.h"

namespace vesk {

void testWarp(const std::filesystem::path& coreExe, const WarpAccount& account, const std::string& server,
              const RemoteConfig& config);

}  // namespace vesk
