#pragma once
// Probe cores: short-lived routing cores that expose one route as a local SOCKS5 port.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "check/state.h"
#include "config/config.h"
#include "util/result.h"

namespace vesk {

class singInstance;  // a running probe core

Result<std::string> buildProbeConfig(const Candidate& candidate, int port);
// The object with its "tag" set, as a generic (key-sorted) map.
Result<nlohmann::json> retag(const std::string& objectJSON, const std::string& tag);
Result<std::vector<int>> freePorts(int n);
Result<std::shared_ptr<singInstance>> startProbe(const std::filesystem::path& coreExe, const std::string& config,
                                                 const std::vector<int>& ports);
void stopProbe(const std::shared_ptr<singInstance>& instance);
// The last n non-empty lines, trimmed and joined with " | ".
std::string lastLines(const std::string& text, int n);
Result<> checkCoreConfig(const std::filesystem::path& coreExe, const std::string& config);
void testCandidatesTogether(const std::filesystem::path& coreExe, const std::vector<Candidate>& nodes,
                            const std::string& server, const RemoteConfig& config);
void testOneNode(const std::filesystem::path& coreExe, const Candidate& node, const std::string& server,
                 const RemoteConfig& config);

}  // namespace vesk
