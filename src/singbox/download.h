#pragma once
// Obtaining the routing core: download, digest check, unpacking.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.h"

namespace vesk {

std::filesystem::path coreDir();
// VESK_SINGBOX when set, else the executable inside coreDir().
std::filesystem::path coreBinary();
// progress(stage text, fraction 0..1) runs on the caller's thread.
Result<std::filesystem::path> ensureCore(const std::function<void(const std::string&, double)>& progress);
Result<std::string> downloadWithProgress(const std::string& url, std::chrono::milliseconds timeout,
                                         const std::function<void(double)>& progress);
Result<> extractCore(const std::string& archive, const std::filesystem::path& folder);

}  // namespace vesk
