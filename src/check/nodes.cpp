#include "check/nodes.h"

#include <functional>

#include "app/log.h"
#include "check/route.h"
#include "check/routes.h"
#include "singbox/probe.h"
#include "util/task.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

void addFailedNode(const Candidate& node, const std::string& text, StageReport& report) {
  report.result(std::make_shared<const CheckResult>(routeResult(node, "Ошибка узла: " + shortError(text))));
}

void measureNode(const Candidate& node, int port, const std::string& server, const RemoteConfig& config,
                 StageReport& report) {
  auto result = std::make_shared<CheckResult>(routeResult(node));
  testRoute(*result, static_cast<uint16_t>(port), server, config,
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
  // One port per node, all taken at once and held until every test is over.
  auto ports = freePorts(static_cast<int>(nodes.size()));
  if (!ports) return;
  // The nodes whose objects parse share one core. A node that core cannot carry (its own start
  // fails, or its port never opens) is tested in its own core as it would be alone, so one bad
  // node never sinks the others.
  std::vector<bool> shared(nodes.size(), false);
  ProbeGuard sharedCore;
  if (auto launched = shareProbe(coreExe, nodes, ports->ports())) {
    sharedCore.probe = launched->core;
    shared = launched->ready;
  } else {
    logf("check: общее ядро узлов не запустилось: {}; каждый узел проверяется в своём ядре", launched.error().text);
  }
  std::vector<std::function<void()>> tests;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int port = ports->ports()[i];
    if (shared[i])
      tests.emplace_back([&, i, port] { measureNode(nodes[i], port, server, config, report); });
    else
      tests.emplace_back([&, i, port] { testOneNode(coreExe, nodes[i], port, server, config, report); });
  }
  runTogether("check", tests);
}

void testOneNode(const fs::path& coreExe, const Candidate& node, int port, const std::string& server,
                 const RemoteConfig& config) {
  StageReport alone;
  testOneNode(coreExe, node, port, server, config, alone);
}

void testOneNode(const fs::path& coreExe, const Candidate& node, int port, const std::string& server,
                 const RemoteConfig& config, StageReport& report) {
  auto probeConfig = buildProbeConfig(node, port);
  if (!probeConfig) return addFailedNode(node, probeConfig.error().text, report);
  auto probe = startCandidateProbe(coreExe, node, port, *probeConfig);
  if (!probe) {
    logf("check: {} не запустился: {}", node.ID, probe.error().text);
    return addFailedNode(node, probe.error().text, report);
  }
  ProbeGuard stop{probe->core};
  measureNode(node, probe->port, server, config, report);
}

}  // namespace vesk
