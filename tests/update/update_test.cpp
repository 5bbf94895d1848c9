// Self-update: version order, release descriptions, digests, the check and the refusals of an
// installation, against an update server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/log.h"
#include "app/notices.h"
#include "config/config.h"
#include "core/session.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"
#include "support/launcher/launcher_process.h"
#include "update/update.h"
#include "util/crypto.h"

namespace vesk {
namespace {

// Gives the digest of data either as Base64 or as lower-case hex, the two forms in which the tests
// write it into release descriptions.
std::string sha(const EVP_MD* md, std::string_view data, bool base64) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  if (base64) {
    // EVP_EncodeBlock writes 4 characters for each 3 bytes begun, and a final NUL. For the 64
    // bytes of SHA-512 that is 4 * 22 + 1 = 89 bytes; the return value, 88, then cuts the NUL off.
    std::string b(4 * ((len + 2) / 3) + 1, '\0');
    b.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()), out, static_cast<int>(len))));
    return b;
  }
  static const char* digits = "0123456789abcdef";
  std::string h;
  // The high half of the byte comes first: 0xAB gives "ab".
  for (unsigned i = 0; i < len; ++i) h += {digits[out[i] >> 4], digits[out[i] & 15]};
  return h;
}

// The community's update server: fixed files, and a count of the requests for each path.
class UpdateServer {
 public:
  // The handler runs on the server's threads while the test calls the other methods, so the files,
  // the counts and the held path are touched only under mu_. The server starts after the handler
  // has been registered.
  UpdateServer() {
    server_.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Counted before the wait, so that a test can learn from hits() that a held request has
      // arrived.
      ++hits_[req.path];
      // Waiting gives the mutex up, so other paths are still served and put() and hits() do not
      // block. An empty held_ holds nothing, since a request path begins with "/".
      released_.wait(lock, [&] { return held_ != req.path; });
      // Looked up after the wait: a held request gets the body that is current when it is
      // released.
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }
  // Held requests go on before the server stops.
  ~UpdateServer() { release(); }
  // Replaces an earlier body for the same path, which lets a test publish a new release on a
  // running server.
  void put(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[path] = body;
  }
  // Requests for the path wait (after being counted) until release().
  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_ = path;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    // Wakes all waiting requests, as several may be held for the same path; each checks held_
    // again for itself.
    released_.notify_all();
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never requested gives 0, because operator[] adds it. That changes the map,
    // so reading needs the lock too.
    return hits_[path];
  }
  std::string root() const { return server_.root(); }
  std::string base() const { return root() + "/launcher"; }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  // One path at a time; empty when nothing is held. A second hold() replaces the first.
  std::string held_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  fakes::LoopbackHttp server_;  // last: it stops before the state its handler reads goes
};

// Publishes a configuration that differs from parseConfig's result for no input only in its update
// address. A failed ASSERT leaves just this helper, not the test that called it.
void useUpdateBase(const std::string& base) {
  auto c = parseConfig(nullptr);
  ASSERT_TRUE(c);
  c->Update.Base = base;
  publishConfig(*c, "встроенный");
}

TEST(UpdateVersion, ComparesFirstFourNumericComponents) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.5.2", "1.5.1", 1},     {"1.5.1-beta", "1.5.1", 0}, {"1.5", "1.5.0.0", 0},
      {"1.5.1.0.9", "1.5.1", 0},  {"1.10", "1.9", 1},         {"V1.5.2", "1.5.1", -1},
      {" 1.6.0 ", "1.5.1", 1},    {"1.5.1", "1.5.1", 0},      {"1.5.0", "1.5.1", -1},
      {"1.x.9", "1.0.9", 0},      {"", "0.0", 0},             {"2", "1.99.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must only turn the sign, so each row also checks the opposite order.
    EXPECT_EQ(cmpVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(LatestYML, ReadsOnlyTopLevelKeys) {
  // The sample mixes line ends and quotes. Keys that are indented or follow a dash must not count,
  // or the version would end up as 9.9.9 and the digest as "nested". A value runs from the first
  // colon, so "Исправления: всё" keeps its own.
  const std::string yml =
      "version: 1.6.0\r\n"
      "files:\n"
      "  - url: other.exe\n"
      "    sha512: nested\n"
      "path: 'VESK Launcher 1.6.0.exe'\n"
      "sha512: \"QUJD==\"\n"
      "size: 123456\n"
      "releaseNotes: Новое\n"
      " version: 9.9.9\n"
      "-version: 9.9.9\n"
      "no colon here\n"
      "notes: \"Исправления: всё\"\n";
  auto info = parseLatestYML(yml);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->Version, "1.6.0");
  EXPECT_EQ(info->File, "VESK Launcher 1.6.0.exe");
  EXPECT_EQ(info->SHA512, "QUJD==");
  EXPECT_EQ(info->SHA256, "");
  EXPECT_EQ(info->Size, 123456);
  EXPECT_EQ(info->Notes, "Исправления: всё") << "a later notes line replaces releaseNotes";
  EXPECT_EQ(info->URL, "") << "latest.yml has no url key";
}

// A size that is not a number reads as 0 and does not spoil the description. A line of 70,000
// characters ends the reading: what stood before it counts, so version and path before it are
// enough, while a path after it is missing.
TEST(LatestYML, RefusesWithoutVersionOrPathAndReadsOddValuesLeniently) {
  struct Case {
    std::string text;
    bool ok;
    int64_t size;
  } cases[] = {
      {"path: a.exe\n", false, 0},
      {"version: 1.6.0\n", false, 0},
      {"version: ''\npath: a.exe\n", false, 0},
      {"Version: 1.6.0\npath: a.exe\n", false, 0},  // keys are case-sensitive
      {"version: 1.6.0\npath: a.exe\nsize: 12kb\n", true, 0},
      {"version: 1.6.0\npath: a.exe\nsize: 7", true, 7},  // no final line feed
      {"version: 1.6.0\npath: a.exe\n" + std::string(70'000, '#') + "\nsize: 7\n", true, 0},  // over-long line ends it
      {"version: 1.6.0\n" + std::string(70'000, '#') + "\npath: a.exe\n", false, 0},
  };
  for (const auto& c : cases) {
    auto info = parseLatestYML(c.text);
    // The text is cut to 60 characters in messages because two of the cases are over 70,000 long.
    // ASSERT stops before a result of the wrong kind is read below.
    ASSERT_EQ(info.has_value(), c.ok) << c.text.substr(0, 60);
    if (info) {
      EXPECT_EQ(info->Size, c.size) << c.text.substr(0, 60);
    } else {
      // One message covers a missing version, an empty one and a missing path.
      EXPECT_EQ(info.error().text, "latest.yml: нет version/path");
    }
  }
}

// Fixes the order of the checks: first the size, if it is above 0, then SHA-256 if given,
// otherwise SHA-512. With no digest at all the file is refused, and its length only decides which
// message is given.
TEST(UpdateHash, ChecksSizeThenOneDigest) {
  // These are 12 bytes, the number that the size cases below rely on.
  const std::string small = "new launcher";
  // Exactly 1 MiB, which no longer counts as suspiciously small; the missing digest itself is then
  // reported.
  const std::string big(1'048'576, 'x');
  const std::string s256 = sha(EVP_sha256(), small, false);
  const std::string s512b64 = sha(EVP_sha512(), small, true);
  const std::string s512hex = sha(EVP_sha512(), small, false);
  auto upper = [](std::string s) {
    // toupper is defined only for unsigned char values and EOF, so a char that may be negative is
    // converted first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto info = [](std::string sha256, std::string sha512, int64_t size = 0) {
    UpdateInfo i;
    i.SHA256 = std::move(sha256);
    i.SHA512 = std::move(sha512);
    i.Size = size;
    return i;
  };
  struct Case {
    // A pointer, so that the table does not hold its own copies of the 1 MiB string. Both strings
    // outlive the table.
    const std::string* bytes;
    UpdateInfo info;
    std::string err;  // empty: passes
  } cases[] = {
      {&small, info(s256, ""), ""},
      {&small, info(upper(s256), ""), ""},
      {&small, info("", s512b64), ""},
      {&small, info("", s512hex), ""},
      {&small, info("", upper(s512hex)), ""},
      {&small, info(s256, "wrong"), ""},  // SHA-256 decides alone
      {&small, info("wrong", s512b64), "контрольная сумма SHA-256 не совпадает"},
      {&small, info("", upper(s512b64)), "контрольная сумма SHA-512 не совпадает"},  // Base64 is exact
      {&small, info(s256, "", 13), "размер файла не совпадает (12 ≠ 13)"},
      {&small, info(s256, "", 12), ""},
      {&small, info(s256, "", -5), ""},
      {&small, info("", ""), "подозрительно маленький файл обновления"},
      {&big, info("", ""), "в описании обновления нет контрольной суммы"},
      {&big, info("", "", 1'048'576), "в описании обновления нет контрольной суммы"},
  };
  for (const auto& c : cases) {
    auto r = verifyHash(*c.bytes, c.info);
    // A passing check is turned into an empty string, so that one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().text, c.err)
        << "sha256=" << c.info.SHA256 << " sha512=" << c.info.SHA512 << " size=" << c.info.Size;
  }
}

class UpdateAgainstServer : public test::DataDirTest {
 protected:
  void SetUp() override {
    openLog("launcher.log");
    useUpdateBase(server_.base() + "//");
    setTunnelForTests([](TunnelStatus& t) { t.State = TunnelState::Idle; });
  }
  void TearDown() override {
    setTunnelForTests([](TunnelStatus& t) { t.State = TunnelState::Idle; });
    setReleaseKey("");
  }

  UpdateServer server_;
  pid_t pid_ = 0;
};

// latest.json wins when it parses and has a version and a file name; otherwise latest.yml is read,
// and without a usable one the fetch fails. Keys in the JSON may differ in case, and its own URL
// is taken as it stands. A file name is percent-encoded into the address: "vesk#1?%.exe" becomes
// "vesk%231%3F%25.exe".
TEST_F(UpdateAgainstServer, FetchPrefersJsonAndFallsBackToYml) {
  const std::string yml = "version: 1.6.0\npath: vesk-1.6.0.exe\nsha512: abc\n";
  struct Case {
    std::string json;  // empty: no latest.json
    std::string yml;
    std::string wantVersion;  // empty: an error
    std::string wantURL;
  } cases[] = {
      {R"({"version":"1.7.0","file":"v.exe","sha256":"ab","size":5})", yml, "1.7.0", "/launcher/v.exe"},
      {R"({"version":"1.7.0","file":"VESK Launcher 1.7.0.exe"})", yml, "1.7.0", "/launcher/VESK%20Launcher%201.7.0.exe"},
      {"", "version: 1.6.0\npath: vesk#1?%.exe\n", "1.6.0", "/launcher/vesk%231%3F%25.exe"},
      {R"({"Version":"1.7.0","URL":"http://elsewhere/x.exe","file":"v.exe"})", yml, "1.7.0", "http://elsewhere/x.exe"},
      {R"({"file":"v.exe"})", yml, "1.6.0", "/launcher/vesk-1.6.0.exe"},
      {R"({"version":"1.7.0"})", yml, "1.6.0", "/launcher/vesk-1.6.0.exe"},
      {R"({"version":"1.7.0","file":"v.exe","size":"big"})", yml, "1.6.0", "/launcher/vesk-1.6.0.exe"},
      {"not json", yml, "1.6.0", "/launcher/vesk-1.6.0.exe"},
      {"", yml, "1.6.0", "/launcher/vesk-1.6.0.exe"},
      {"", "", "", ""},
      {"", "version: 1.6.0\n", "", ""},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that no description of an earlier case is still there to be
    // found.
    UpdateServer server;
    useUpdateBase(server.base() + "/");
    if (!c.json.empty()) server.put("/launcher/latest.json", c.json);
    if (!c.yml.empty()) server.put("/launcher/latest.yml", c.yml);
    auto info = fetchUpdateInfo();
    if (c.wantVersion.empty()) {
      EXPECT_FALSE(info) << c.json << " | " << c.yml;
      continue;
    }
    ASSERT_TRUE(info) << c.json << ": " << info.error().text;
    EXPECT_EQ(info->Version, c.wantVersion) << c.json;
    // The server's address is known only at run time, so the table gives paths that start with "/"
    // and the root is put before them here.
    const std::string want = c.wantURL.starts_with("/") ? server.root() + c.wantURL : c.wantURL;
    EXPECT_EQ(info->URL, want) << c.json;
  }
}

TEST_F(UpdateAgainstServer, CheckRecordsErrorUpToDateAndAvailable) {
  checkForUpdate(false);
  EXPECT_EQ(getUpdate().State, UpdatePhase::Error);
  EXPECT_EQ(getUpdate().Error, "сервер обновлений недоступен");
  EXPECT_EQ(toJson(getUpdate())["error"], "сервер обновлений недоступен");

  server_.put("/launcher/latest.yml", "version: 1.5.1\npath: same.exe\nsha512: abc\n");
  checkForUpdate(true);
  auto u = getUpdate();
  EXPECT_EQ(u.State, UpdatePhase::UpToDate);
  EXPECT_EQ(u.Latest, "1.5.1");
  EXPECT_EQ(u.Error, "") << "a new check clears the error";
  EXPECT_FALSE(toJson(u).contains("error"));
  EXPECT_EQ(server_.hits("/launcher/same.exe"), 0);

  EXPECT_EQ(pendingUpdateSize(), 0) << "nothing newer found";

  server_.put("/launcher/latest.yml", "version: 1.6.0\npath: new.exe\nsha512: abc\nsize: 12345678\nnotes: Новое\n");
  checkForUpdate(false);
  u = getUpdate();
  EXPECT_EQ(u.State, UpdatePhase::Available);
  EXPECT_EQ(u.Latest, "1.6.0");
  EXPECT_EQ(u.Notes, "Новое");
  EXPECT_EQ(u.Current, "1.5.1");
  EXPECT_EQ(pendingUpdateSize(), 12345678) << "told to the player before installing";
  EXPECT_EQ(server_.hits("/launcher/new.exe"), 0) << "no download without auto-apply";
}

TEST_F(UpdateAgainstServer, InstallIsRefusedWhileTunnelRunsOrStarts) {
  server_.put("/launcher/latest.yml", "version: 1.6.0\npath: new.exe\nsha512: abc\n");
  checkForUpdate(false);
  ASSERT_EQ(getUpdate().State, UpdatePhase::Available);
  for (const TunnelState state : {TunnelState::Running, TunnelState::Starting}) {
    setTunnelForTests([&](TunnelStatus& t) { t.State = state; });
    auto r = applyUpdate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "обновление будет установлено после завершения игры");
    EXPECT_EQ(getUpdate().State, UpdatePhase::Available) << toJson(getTunnel())["state"];
  }
  // The automatic installation at start logs the refusal and leaves the update available.
  checkForUpdate(true);
  EXPECT_EQ(getUpdate().State, UpdatePhase::Available);
  EXPECT_EQ(server_.hits("/launcher/new.exe"), 0);
  EXPECT_NE(test::slurp(dataDir() / "logs" / "launcher.log")
                .find("update: обновление будет установлено после завершения игры"),
            std::string::npos);
}

// The page offers "check" while an update downloads; the watchdog keeps the launcher alive only
// while the state shows the download, so the check must leave it alone.
TEST_F(UpdateAgainstServer, CheckDuringADownloadLeavesTheStateAlone) {
  using namespace std::chrono_literals;
  server_.put("/launcher/latest.yml", "version: 1.6.0\npath: new.exe\nsha512: abc\n");
  server_.put("/launcher/new.exe", "new version");
  checkForUpdate(false);
  ASSERT_EQ(getUpdate().State, UpdatePhase::Available);

  // Held before the thread starts; otherwise the download could be over before the second check is
  // made.
  server_.hold("/launcher/new.exe");
  std::thread install([] { (void)applyUpdate(); });
  // Waits up to 500 * 10 ms = 5 s for the download request to be counted. From then on the
  // installation is stuck in its download until release().
  for (int i = 0; i < 500 && server_.hits("/launcher/new.exe") == 0; ++i) std::this_thread::sleep_for(10ms);
  // A check that did run would now find 1.7.0, so it would show in Latest as well as in the count
  // of requests.
  server_.put("/launcher/latest.yml", "version: 1.7.0\npath: newer.exe\nsha512: abc\n");
  checkForUpdate(false);
  // The state is copied while the download is held and judged only after the join. Leaving the
  // test with the thread still joinable would end the whole program.
  const auto during = getUpdate();
  server_.release();
  install.join();
  EXPECT_EQ(during.State, UpdatePhase::Downloading);
  EXPECT_EQ(during.Latest, "1.6.0");
  // The one request is from the first check; applyUpdate uses the description already found and
  // does not fetch it again.
  EXPECT_EQ(server_.hits("/launcher/latest.yml"), 1) << "no check while the download runs";
  // The digest "abc" cannot match, so the installation ends in an error and the test program's own
  // executable is not replaced.
  EXPECT_EQ(getUpdate().Error, "контрольная сумма SHA-512 не совпадает");

  // Once the installation has ended, checks work again.
  checkForUpdate(false);
  EXPECT_EQ(getUpdate().State, UpdatePhase::Available);
  EXPECT_EQ(getUpdate().Latest, "1.7.0");
}

TEST_F(UpdateAgainstServer, VersionUnfitForFileNameIsRefusedBeforeDownload) {
  for (const char* version : {"1.6.0/x", "1.6.0\\..\\x", "1.6.0 beta"}) {
    server_.put("/launcher/latest.yml", std::string("version: ") + version + "\npath: new.exe\nsha512: abc\n");
    checkForUpdate(false);
    ASSERT_EQ(getUpdate().State, UpdatePhase::Available) << version;
    auto r = applyUpdate();
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(getUpdate().State, UpdatePhase::Error) << version;
    EXPECT_EQ(getUpdate().Error, r.error().text);
  }
  EXPECT_EQ(server_.hits("/launcher/new.exe"), 0);
}

TEST_F(UpdateAgainstServer, DownloadThatFailsVerificationIsNotInstalled) {
  const std::string file = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string digestLines;
    std::string err;
  } cases[] = {
      {"sha512: " + sha(EVP_sha512(), "other", true) + "\n", "контрольная сумма SHA-512 не совпадает"},
      {"sha256: " + sha(EVP_sha256(), file, false) + "\nsize: 99\n",
       "размер файла не совпадает (" + std::to_string(file.size()) + " ≠ 99)"},
      {"", "подозрительно маленький файл обновления"},
  };
  server_.put("/launcher/new.exe", file);
  for (const auto& c : cases) {
    server_.put("/launcher/latest.yml", "version: 1.6.0\npath: new.exe\n" + c.digestLines);
    checkForUpdate(false);
    auto r = applyUpdate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
    auto u = getUpdate();
    EXPECT_EQ(u.State, UpdatePhase::Error);
    EXPECT_EQ(u.Error, c.err);
  }
  EXPECT_EQ(server_.hits("/launcher/new.exe"), 3);
  EXPECT_FALSE(std::filesystem::exists(exePath().parent_path() / "update-1.6.0.exe.new"));

  server_.put("/launcher/latest.yml", "version: 1.6.0\npath: gone.exe\nsha512: abc\n");
  checkForUpdate(false);
  auto r = applyUpdate();
  ASSERT_FALSE(r);
  EXPECT_TRUE(getUpdate().Error.starts_with("загрузка: ")) << getUpdate().Error;
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A portable launcher copy in its own folder and an update server offering 1.6.0 with the given
// bytes, installed at start.
class UpdateRestart : public ::testing::Test {
 protected:
  void startWithRelease(const std::string& release) {
    offer(release);
    start();
  }
  void offer(const std::string& release) {
    server_.put("/launcher/latest.yml", "version: 1.6.0\npath: vesk-1.6.0\nsha512: " +
                                            sha(EVP_sha512(), release, true) + "\nnotes: Новое\n");
    server_.put("/launcher/vesk-1.6.0", release);
  }
  void start() {
    test::copyLauncher(exe_);
    test::spit(app_ / "portable.txt", "");
    test::spit(data() / "config.cache.json", R"({"update": {"base": ")" + server_.base() + R"("}})");
    test::spit(data() / "settings.json", R"({"autoCheck": false})");
    launcher_.emplace(test::Launch{.base = tmp_.path() / "local", .exe = exe_, .args = {"--nowindow"}});
  }
  fs::path data() const { return tmp_.path() / "local" / "VESK Launcher"; }
  // The running launcher's answer to a request of the page, once it has written "ui.json".
  Result<Json> ask(const std::string& method, const std::string& path) const {
    auto ui = parseJson(test::slurp(data() / "run" / "ui.json"));
    if (!ui || !ui->is_object()) return fail("no ui.json");
    httplib::Client client("127.0.0.1", ui->value("port", 0));
    client.set_default_headers({{"X-Token", ui->value("token", "")}});
    auto res = method == "POST" ? client.Post(path) : client.Get(path);
    if (!res) return fail("no answer");
    return parseJson(res->body);
  }
  // Waits for the update state; the last state reply read.
  Json waitForUpdate(const std::string& state) const {
    Json reply;
    (void)test::waitUntil(
        [&] {
          auto s = ask("GET", "/api/state");
          if (s) reply = *s;
          return reply.is_object() && reply.value("update", Json::object()).value("state", "") == state;
        },
        30s);
    return reply;
  }

  test::TempDir tmp_;
  const fs::path app_ = tmp_.path() / "app";
  const fs::path exe_ = app_ / "vesk-launcher";
  UpdateServer server_;
  std::optional<test::LauncherProcess> launcher_;
};

// The whole update as a player sees it: a launcher copy started from its own folder finds 1.6.0
// at start, installs it in place of its executable, starts it with "--updated" and exits 0.
TEST_F(UpdateRestart, ReplacesTheExecutableAndStartsTheNewVersion) {
  const std::string newVersion = "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(pwd)\" > restarted.txt\n";
  startWithRelease(newVersion);
  EXPECT_EQ(launcher_->stop(30s), 0);
  EXPECT_EQ(test::slurp(exe_), newVersion);
  int setAside = 0;
  for (const auto& e : fs::directory_iterator(app_)) {
    const std::string name = e.path().filename().string();
    setAside += name.starts_with("vesk-launcher.") && name.ends_with(".old");
    EXPECT_FALSE(name.starts_with("update-")) << name;
  }
  EXPECT_EQ(setAside, 1);
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(app_ / "restarted.txt"); }, 10s));
  EXPECT_EQ(test::slurp(app_ / "restarted.txt"), "--updated|" + app_.string() + "\n");
  const std::string log = test::slurp(data() / "logs" / "launcher.log");
  for (const char* line : {"update: доступна 1.6.0\n", "update: установлена 1.6.0, перезапуск\n", " выход\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_FALSE(fs::exists(data() / "run" / "ui.json"));
}

// A new version that cannot be started (here a file that is no program; for players, an
// antivirus holding the fresh file) leaves the old launcher running as the only one: with its
// instance lock, its own executable back in place and the update state "error".
TEST_F(UpdateRestart, NewVersionThatCannotStartLeavesTheOldLauncherInCharge) {
  startWithRelease("no program at all\n");
  const std::string original = test::slurp(VESK_EXE);
  const Json state = waitForUpdate("error");
  const Json update = state.value("update", Json::object()), notices = state.value("notices", Json::array());
  ASSERT_EQ(update.value("state", ""), "error") << state.dump();
  EXPECT_TRUE(update.value("error", "").starts_with("запуск новой версии: ")) << update.dump();
  EXPECT_EQ(waitpid(launcher_->pid(), nullptr, WNOHANG), 0) << "the old launcher still runs";
  EXPECT_TRUE(test::slurp(exe_) == original) << "its own executable is back";
  std::string texts;
  for (const auto& n : notices) texts += n.value("title", "") + ": " + n.value("text", "") + "\n";
  EXPECT_NE(texts.find("Обновление: Не удалось перезапустить лаунчер в новой версии: "), std::string::npos) << texts;

  // The instance lock is held again: a second launcher would hand over instead of running.
  const int lock = open((data() / "run" / "launcher.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  EXPECT_NE(flock(lock, LOCK_EX | LOCK_NB), 0);
  close(lock);
}

// The same failure after the player's "Обновить" on the page: one notice tells it, not two.
TEST_F(UpdateRestart, NewVersionThatCannotStartFromThePageIsToldOnce) {
  start();
  waitForUpdate("error");  // the check at start found no update server files
  offer("no program at all\n");
  ASSERT_TRUE(ask("POST", "/api/update?action=check"));
  ASSERT_EQ(waitForUpdate("available").value("update", Json::object()).value("state", ""), "available");
  ASSERT_TRUE(ask("POST", "/api/update?action=apply"));
  ASSERT_EQ(waitForUpdate("error").value("update", Json::object()).value("state", ""), "error");
  // The endpoint's own notice would follow the state at once; give it the moment.
  std::this_thread::sleep_for(500ms);
  auto state = ask("GET", "/api/state");
  ASSERT_TRUE(state);
  std::vector<std::string> told;
  for (const auto& n : state->value("notices", Json::array()))
    if (n.value("title", "") == "Обновление") told.push_back(n.value("text", ""));
  ASSERT_EQ(told.size(), 1u) << state->dump();
  EXPECT_TRUE(told[0].starts_with("Не удалось перезапустить лаунчер в новой версии: ")) << told[0];
  EXPECT_EQ(waitpid(launcher_->pid(), nullptr, WNOHANG), 0) << "the old launcher still runs";
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// A release description signed by the release key: with the key built in, one that the key did
// not sign is refused before anything is downloaded and the player is told; without a key the
// descriptions are taken as before.
TEST_F(UpdateAgainstServer, DescriptionsNeedTheReleaseKeysSignature) {
  // The private half of the test key, used for signing; VESK_TEST_RELEASE_KEY, set further down,
  // is what the launcher checks against.
  const std::string key = test::slurp(VESK_TEST_RELEASE_KEY_FILE);
  const auto other = newReleaseKey().value();
  // The 64 letters only have the shape of a SHA-256. They are not compared with anything, because
  // the test checks for updates and does not install.
  const std::string json = R"({"version":"1.6.0","file":"new.exe","sha256":")" + std::string(64, 'a') + R"("})";
  const std::string yml = "version: 1.6.0\npath: new.exe\nsha512: abc\n";
  struct Case {
    const char* name;
    std::string file;                       // "latest.json" or "latest.yml", the only one served
    std::string body;
    std::optional<std::string> signature;   // nullopt: no ".sig"
    bool passesWithKey;
  };
  // A signature covers the kind of document, its version and its exact bytes. Changing one of
  // them, even by a line feed added at the end, must make it fail.
  const Case cases[] = {
      {"signed", "latest.json", json, signRelease("latest.json", "1.6.0", json, key).value(), true},
      {"yml signed", "latest.yml", yml, signRelease("latest.yml", "1.6.0", yml, key).value(), true},
      {"unsigned", "latest.json", json, std::nullopt, false},
      {"yml unsigned", "latest.yml", yml, std::nullopt, false},
      {"signed by another key", "latest.json", json, signRelease("latest.json", "1.6.0", json, other.privatePem).value(), false},
      {"body changed after signing", "latest.json", json + "\n", signRelease("latest.json", "1.6.0", json, key).value(), false},
      {"signature file garbage", "latest.json", json, "garbage", false},
      // Replays and swaps: a signature over the bare bytes, or over the same bytes as another kind
      // or version of document, passes for none.
      {"bare bytes signed", "latest.json", json, signDocument(json, key).value(), false},
      {"signed as a configuration", "latest.json", json, signRelease("config.json", "1.6.0", json, key).value(), false},
      {"signed as latest.yml", "latest.json", json, signRelease("latest.yml", "1.6.0", json, key).value(), false},
      {"signed as another version", "latest.json", json, signRelease("latest.json", "1.5.9", json, key).value(), false},
  };
  for (const bool withKey : {true, false}) {
    // An empty key turns the check of signatures off, as in a build without one.
    setReleaseKey(withKey ? VESK_TEST_RELEASE_KEY : "");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withKey ? ", key built in" : ", no key"));
      // A new server for each case, so that neither a description nor a ".sig" is left from the
      // case before.
      UpdateServer server;
      useUpdateBase(server.base());
      server.put("/launcher/" + c.file, c.body);
      if (c.signature) server.put("/launcher/" + c.file + ".sig", *c.signature);
      // Notices pile up over the cases. The last ID so far is remembered, 0 if there is none, so
      // that noticesSince(before) gives only those of this check.
      const int64_t before = noticesSince(0).empty() ? 0 : noticesSince(0).back().ID;
      checkForUpdate(false);
      // Without a key all cases pass, even those with a garbage signature or another key's.
      const bool passes = !withKey || c.passesWithKey;
      const auto u = getUpdate();
      EXPECT_EQ(u.State, passes ? UpdatePhase::Available : UpdatePhase::Error);
      const auto told = noticesSince(before);
      if (passes) {
        EXPECT_TRUE(told.empty());
      } else {
        EXPECT_EQ(u.Error, "обновление не подписано ключом выпусков");
        // Exactly one notice for each refused check, and the test must stop here if there is none,
        // since told[0] is read next.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].Type, "error");
        EXPECT_EQ(told[0].Title, "Обновление");
        EXPECT_EQ(told[0].Text, "Обновление отклонено: его описание не подписано ключом выпусков сообщества.");
        EXPECT_EQ(server.hits("/launcher/new.exe"), 0);
        EXPECT_NE(test::slurp(dataDir() / "logs" / "launcher.log").find("update: описание обновления отклонено: "),
                  std::string::npos);
      }
    }
  }
}

// An older signed description served after a newer one (a replay) would hide the newer release:
// it is passed over and the newer one stays pending.
TEST_F(UpdateAgainstServer, AnOlderDescriptionThanOneSeenIsIgnored) {
  const std::string key = test::slurp(VESK_TEST_RELEASE_KEY_FILE);
  setReleaseKey(VESK_TEST_RELEASE_KEY);
  UpdateServer server;
  useUpdateBase(server.base());
  // Newest first. Each description is properly signed for its own version, so what holds the later
  // two back is their age and not their signature.
  for (const char* version : {"1.7.0", "1.6.0", "1.5.0"}) {
    SCOPED_TRACE(version);
    const std::string json =
        R"({"version":")" + std::string(version) + R"(","file":"new.exe","sha256":")" + std::string(64, 'a') + R"("})";
    server.put("/launcher/latest.json", json);
    server.put("/launcher/latest.json.sig", signRelease("latest.json", version, json, key).value());
    checkForUpdate(false);
    const auto u = getUpdate();
    EXPECT_EQ(u.State, UpdatePhase::Available);
    // Stays at 1.7.0 in all three rounds. Even 1.5.0, which is older than the running launcher,
    // must not turn the state into "up to date".
    EXPECT_EQ(u.Latest, "1.7.0");
  }
  EXPECT_NE(test::slurp(dataDir() / "logs" / "launcher.log").find("update: описание версии 1.5.0 старее уже найденной 1.7.0"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk
