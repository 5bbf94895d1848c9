#pragma once
// The cached copy of the community's configuration ("config.cache.json") as start-up reads it.
#include <filesystem>
#include <optional>

#include "config/config.h"

namespace vesk {

// "config.cache.json" of the data directory.
std::filesystem::path configCachePath();

// The configuration of these exact bytes when signature is the release key's signature of them as
// "config.json" of their own configVersion; an error without a release key.
Result<RemoteConfig> verifySignedConfig(const std::string& bytes, const std::string& signature);

// The copy at path when it parses and, with a release key built in, the signature kept beside it
// (path + ".sig") holds for its exact bytes.
std::optional<RemoteConfig> readCachedConfig(const std::filesystem::path& path);

}  // namespace vesk
