#pragma once
// The node stage of a check run: every proxy node's route tested through probe cores, side by side.
#include <filesystem>
#include <string>
#include <vector>

#include "check/report.h"
#include "check/state.h"
#include "config/config.h"

namespace vesk {

// Tests the nodes side by side through one shared probe core; a node that core cannot carry is
// tested in its own. Each node's verdict and result go to the report as they come.
void testCandidatesTogether(const std::filesystem::path& coreExe, const std::vector<Candidate>& nodes,
                            const std::string& server, const RemoteConfig& config, StageReport& report);
void testCandidatesTogether(const std::filesystem::path& coreExe, const std::vector<Candidate>& nodes,
                            const std::string& server, const RemoteConfig& config);
// One node in a core of its own on the given port.
void testOneNode(const std::filesystem::path& coreExe, const Candidate& node, int port, const std::string& server,
                 const RemoteConfig& config, StageReport& report);
void testOneNode(const std::filesystem::path& coreExe, const Candidate& node, int port, const std::string& server,
                 const RemoteConfig& config);

}  // namespace vesk
