#include "check/nodes.h"

#include <functional>

#include "app/log.h"
#include "check/probeset.h"
#include "check/route.h"
#include "check/routes.h"
#include "util/task.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

void logOwnStartFailure(const Candidate& node, const Error& error) {
  logf("check: {} не запустился: {}", node.ID, error.text);
}

// Node i through its entry of the set: a failed result when it has none.
void testNode(ProbeSet& set, size_t i, const std::string& server, const RemoteConfig& config, StageReport& report) {
  const Candidate& node = set.routes()[i];
  auto entry = set.enter(i);
  if (!entry) {
    report.result(
        std::make_shared<const CheckResult>(routeResult(node, "Ошибка узла: " + shortError(entry.error().text))));
    return;
  }
  auto result = std::make_shared<CheckResult>(routeResult(node));
  testRoute(*result, static_cast<uint16_t>(entry->port()), server, config,
            [&](const CheckResult& verdict) { report.verdict(std::make_shared<const CheckResult>(verdict)); });
  report.result(std::move(result));
}

}  // namespace

void testCandidatesTogether(const fs::path& coreExe, const std::vector<Candidate>& nodes, const std::string& server,
                            const RemoteConfig& config) {
  StageReport alone;
  testCandidatesTogether(coreExe, nodes, server, config, alone);
}

void testCandidatesTogether(const fs::path& coreExe, const std::vector<Candidate>& nodes, const std::string& server,
                            const RemoteConfig& config, StageReport& report) {
  auto set = ProbeSet::open(coreExe, nodes, config, logOwnStartFailure);
  if (!set) return;
  if (const auto& failure = (*set)->sharedFailure())
    logf("check: общее ядро узлов не запустилось: {}; каждый узел проверяется в своём ядре", failure->text);
  std::vector<std::function<void()>> tests;
  for (size_t i = 0; i < nodes.size(); ++i)
    tests.emplace_back([&, i] { testNode(**set, i, server, config, report); });
  runTogether("check", tests);
}

void testOneNode(const fs::path& coreExe, const Candidate& node, int port, const std::string& server,
                 const RemoteConfig& config) {
  StageReport alone;
  testOneNode(coreExe, node, port, server, config, alone);
}

void testOneNode(const fs::path& coreExe, const Candidate& node, int port, const std::string& server,
                 const RemoteConfig& config, StageReport& report) {
  ProbeSet one(coreExe, {node}, {port}, config, logOwnStartFailure);
  testNode(one, 0, server, config, report);
}

}  // namespace vesk
