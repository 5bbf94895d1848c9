// The launcher's own download of the routing core, on the real release archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/routes.h"
#include "realcore/realcore.h"
#include "singbox/download.h"
#include "singbox/probe.h"

namespace vesk {
namespace {

using namespace vesk::test;

// Serves the real release archive from a loopback HTTP server and lets the launcher fetch, verify
// and unpack it. The published configuration must name the URL and hash before ensureCore runs.
// The resulting binary is then executed twice, for its version and to check a probe configuration.
class RealCoreDownload : public ConfiguredTest {
 protected:
  // As a member, it is in force before SetUp runs and until the fixture is destroyed.
  ScopedEnv noOverride_{"VESK_SINGBOX", std::nullopt};
};

TEST_F(RealCoreDownload, TheReleaseArchiveIsFetchedCheckedUnpackedAndRuns) {
  ASSERT_FALSE(realCoreDir().empty()) << "the real routing core is not built (scripts/core)";
  const std::string archive = slurp(realCoreArchive());
  ASSERT_FALSE(archive.empty());
  fakes::LoopbackHttp server;
  server.http.Get("/sing-box.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  server.start();
  publish([&](RemoteConfig& c) {
    c.Core.Version = "1.14.1";
    c.Core.URLs = {server.url("/sing-box.tar.gz")};
    c.Core.SHA256 = sha256Hex(archive);
  });

  auto core = ensureCore(*cfg(), nullptr);
  ASSERT_TRUE(core) << core.error().text;
  EXPECT_EQ(*core, dataDir() / "core" / "1.14.1" / "sing-box");
  const ProgramRun version = runProgram(core->string(), {"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("sing-box version 1.14.1\n"));
  // The unpacked core judges the launcher's own probe configuration.
  auto probe = buildProbeConfig(nodeRoute(Node{.ID = "n", .Name = "n", .Region = "", .Kind = "", .Disabled = false,
                                               .Outbound = R"({"type":"socks","server":"203.0.113.21","server_port":1080})"},
                                          0),
                                20000, *cfg());
  ASSERT_TRUE(probe);
  auto check = checkCoreConfig(*core, *probe);
  EXPECT_TRUE(check) << check.error().text;
}

}  // namespace
}  // namespace vesk
