// A self-update whose download is cut half-way or carries the wrong digest: the update state
// becomes "error" and the running executable is left exactly as it was.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>

#include "faults/harness.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test::slurp;
using vesk::test::spit;

TEST(UpdateFaults, CutOrWrongDownloadLeavesTheExecutableUntouched) {
  const std::string release(2 << 20, 'R');  // the "new version", 2 MiB
  struct Case {
    const char* name;
    bool cut;  // the connection closes half-way; otherwise the digest names other bytes
  };
  for (const Case& c : {Case{"cut half-way", true}, Case{"wrong digest", false}}) {
    SCOPED_TRACE(c.name);
    fakes::LoopbackHttp updates;
    updates.http.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      const std::string digest = sha256Hex(c.cut ? release : release + "x");
      res.set_content(dumpJson(Json{{"version", "9.9.9"}, {"file", "new.exe"}, {"sha256", digest}}), "application/json");
    });
    updates.http.Get("/new.exe", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(release.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (c.cut && offset >= release.size() / 2) return false;  // hang up
                                 const size_t n = std::min<size_t>(64 * 1024, release.size() - offset);
                                 sink.write(release.data() + offset, n);
                                 return true;
                               });
    });
    updates.start();

    vesk::test::TempDir base, app;
    // A copy of the launcher, run portable: the update replaces this file when it succeeds.
    const fs::path exe = app.path() / "vesk-launcher";
    fs::copy_file(VESK_EXE, exe);
    spit(app.path() / "portable.txt", "");
    const std::string original = slurp(exe);
    writeLoopbackConfig(base.path(), "", updates.root());

    LauncherProcess launcher({.base = base.path(), .exe = exe});
    // The start-up task checks 1.5 s after the start and installs at once.
    std::string state;
    test::waitUntil(
        [&] {
          auto ui = parseJson(slurp(base.path() / "VESK Launcher" / "run" / "ui.json"));
          if (!ui || !ui->is_object()) return false;
          httplib::Client client("127.0.0.1", ui->value("port", 0));
          client.set_default_headers({{"X-Token", ui->value("token", "")}});
          auto r = client.Get("/api/update");
          auto u = r ? parseJson(r->body) : Result<Json>(fail("no answer"));
          state = u ? u->value("state", "") : "";
          return state == "error";
        },
        30s);
    EXPECT_EQ(state, "error");
    EXPECT_EQ(kill(launcher.pid(), 0), 0) << "the launcher still runs";
    EXPECT_TRUE(slurp(exe) == original) << "the executable is untouched";
    for (const auto& e : fs::directory_iterator(app.path()))
      EXPECT_TRUE(e.path().filename() == "vesk-launcher" || e.path().filename() == "portable.txt" ||
                  e.path().filename().string().starts_with("update-"))
          << "left beside the executable: " << e.path().filename();
  }
}

}  // namespace
}  // namespace vesk::faults
