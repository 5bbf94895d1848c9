#pragma once
// The cached copy of the community's configuration ("config.cache.json") as start-up reads it.
#include <filesystem>
#include <optional>

#include "config/config.h"

namespace vesk {

// The copy at path when it parses and, with a release key built in, the signature kept beside it
// (path + ".sig") holds for its exact bytes.
std::optional<RemoteConfig> readCachedConfig(const std::filesystem::path& path);

}  // namespace vesk
