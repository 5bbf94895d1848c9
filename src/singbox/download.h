#pragma once
// Obtaining the routing core: download, digest check, unpacking.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "config/config.h"
#include "util/result.h"

namespace vesk {

// The largest download of the core's archive.
constexpr size_t kMaxCoreDownload = 419'430'400;

// The given configuration's, or without one the current configuration's.
std::filesystem::path coreDir(const RemoteConfig& config);
std::filesystem::path coreDir();
// VESK_SINGBOX when set, else the executable inside coreDir().
std::filesystem::path coreBinary(const RemoteConfig& config);
std::filesystem::path coreBinary();
// The release archive the core came from, kept beside it: an elevated core mode checks its digest
// itself and runs its own copy of the core inside.
std::filesystem::path coreArchive(const RemoteConfig& config);
// The core the configuration names, downloaded when it is not there yet. progress(stage text,
// fraction 0..1) runs on the caller's thread.
Result<std::filesystem::path> ensureCore(const RemoteConfig& config,
                                         const std::function<void(const std::string&, double)>& progress);
Result<std::string> downloadWithProgress(const std::string& url, std::chrono::milliseconds timeout,
                                         const std::function<void(double)>& progress);
Result<> extractCore(const std::string& archive, const std::filesystem::path& folder);
// The executable's name inside the core's folder.
std::string coreExeName();

}  // namespace vesk
