// The whole signed self-update on loopback: the release tool signs the configuration and the
// release description, the launcher with the test key built in installs the release; with one
// byte of latest.json changed after signing nothing is downloaded and the executable stays.
#include <gtest/gtest.h>

#include <atomic>

#include "faults/harness.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test::runProgram;
using vesk::test::slurp;
using vesk::test::spit;

// Signs a file with the test release key through the release tool, as an admin would.
void releaseSign(const fs::path& file) {
  const auto run = runProgram(VESK_RELEASE_TOOL, {"sign", "-key", VESK_TEST_RELEASE_KEY_FILE, file.string()});
  ASSERT_EQ(run.status, 0) << run.err;
}

TEST(SignedUpdate, InstallsWhatTheReleaseKeySignedAndNothingElse) {
  for (const bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "one byte of latest.json changed" : "as signed");
    vesk::test::TempDir base, app, release;
    const fs::path exe = app.path() / "vesk-launcher";
    const fs::path marker = app.path() / "restarted";
    // The "new version": a script that records that it was started with "--updated".
    const std::string newVersion = "#!/bin/sh\necho \"$1\" > '" + marker.string() + "'\n";

    std::atomic<int> downloads{0};
    fakes::LoopbackHttp updates;
    updates.http.Get("/new.exe", [&](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.set_content(newVersion, "application/octet-stream");
    });
    updates.http.Get(R"(/(latest\.json(\.sig)?))", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(slurp(release.path() / req.matches[1].str()), "text/plain");
    });
    updates.start();

    spit(release.path() / "latest.json",
         dumpJson(Json{{"version", "9.9.9"}, {"file", "new.exe"}, {"sha256", sha256Hex(newVersion)}}));
    releaseSign(release.path() / "latest.json");
    if (tampered) {
      std::string doc = slurp(release.path() / "latest.json");
      doc[doc.find("9.9.9")] = '8';
      spit(release.path() / "latest.json", doc);
    }
    writeLoopbackConfig(base.path(), "", updates.root());
    releaseSign(base.path() / "VESK Launcher" / "config.cache.json");

    fs::copy_file(VESK_SIGNED_EXE, exe);
    spit(app.path() / "portable.txt", "");
    const std::string original = slurp(exe);
    LauncherProcess launcher({.base = base.path(), .exe = exe});
    const fs::path log = base.path() / "VESK Launcher" / "logs" / "launcher.log";
    if (tampered) {
      // The start-up check 1.5 s after the start refuses the description.
      EXPECT_TRUE(test::waitUntil([&] { return slurp(log).find("update: описание обновления отклонено") != std::string::npos; },
                             30s))
          << slurp(log);
      EXPECT_EQ(downloads, 0) << "nothing downloaded";
      EXPECT_TRUE(slurp(exe) == original) << "the executable is untouched";
      EXPECT_FALSE(fs::exists(marker));
      launcher.stop();
    } else {
      EXPECT_TRUE(test::waitUntil([&] { return slurp(marker) == "--updated\n"; }, 30s)) << slurp(log);
      EXPECT_EQ(slurp(exe), newVersion) << "the release took the executable's place";
      EXPECT_NE(slurp(log).find("update: установлена 9.9.9, перезапуск"), std::string::npos);
    }
    EXPECT_EQ(slurp(log).find("не проверяются подписью"), std::string::npos) << "the key is built in";
    EXPECT_EQ(slurp(log).find("кэш без действующей подписи"), std::string::npos) << "the signed cache was taken";
    launcher.stop(30s);
  }
}

}  // namespace
}  // namespace vesk::faults
