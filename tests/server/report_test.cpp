// The support report against a seeded data directory: what it holds, and that no secret the
// launcher knows reaches any of its bytes.
#include "server/report.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>

#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/coremode.h"
#include "platform/userdirs.h"
#include "server/ui.h"
#include "support/fixtures.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using test::spit;

// Every entry of the zip: name and unpacked bytes.
std::map<std::string, std::string> unzip(const fs::path& zip) {
  // A std::map hands the names back sorted, which lets a test compare them with a fixed list.
  std::map<std::string, std::string> files;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 16384), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string& bytes = files[archive_entry_pathname(entry)];
    char buf[8192];
    // archive_read_data gives 0 at the end of an entry and a negative value on an error, and both
    // end the loop.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  return files;
}

// Seeds each listed secret where the launcher would hold it (config nodes, marker token, UI token,
// warp.json) and then quotes them all in the log. The tests call writeReport on that directory and
// search the unpacked files. The UI token is process-wide, so TearDown clears it again.
class Report : public test::ConfiguredTest {
 protected:
  // The secrets, each a distinct text so that a leak names its source.
  const std::vector<std::string> secrets_{
      "ui-token-5f2c",   "warp-key-a9d1",  "warp-token-77be", "marker-token-31c0", "node-pass-4e8a",
      "node-uuid-0b6f",  "deep-key-c3d2",  "warp-device-51aa", "hy-auth-6d1e",    "wg-psk-90fd",
      "ssh-phrase-2b7c", "ssh-user-e4a3",  "socks-user-8c15", "auth-key-f06b",    "header-value-3a9e",
      "header-list-7d42", "quote\"d-secret-11ee",
      // Holds a shorter secret: masked whole, not around the shorter one.
      "node-pass-4e8a-and-more-secret"};

  void SetUp() override {
    ConfiguredTest::SetUp();
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    c->Marker.Token = "marker-token-31c0";
    Node node;
    node.ID = "n1";
    // The private key lies two objects deep, so looking at the top-level members alone would miss
    // it.
    node.Outbound = R"({"type":"vless","uuid":"node-uuid-0b6f","password":"node-pass-4e8a",
                        "tls":{"reality":{"private_key":"deep-key-c3d2"}}})";
    // Builds a node from an id and its outbound text; the nodes below differ in which members
    // carry the secret.
    const auto kind = [](const char* id, const char* outbound) {
      Node n;
      n.ID = id;
      n.Outbound = outbound;
      return n;
    };
    // The obfs value begins with the password of node n1. Masking the shorter text first would
    // leave the rest of the longer one readable.
    c->Nodes = {node,
                kind("hy", R"({"type":"hysteria","auth_str":"hy-auth-6d1e","obfs":"node-pass-4e8a-and-more-secret"})"),
                kind("ssh", R"({"type":"ssh","user":"ssh-user-e4a3","private_key":"k","private_key_passphrase":"ssh-phrase-2b7c"})"),
                kind("socks", R"({"type":"socks","username":"socks-user-8c15","password":"quote\"d-secret-11ee"})"),
                kind("wg", R"({"type":"wireguard","peers":[{"pre_shared_key":"wg-psk-90fd","auth_key":"auth-key-f06b"}]})"),
                kind("ws", R"({"type":"vmess","transport":{"type":"ws","headers":{"Host":"header-value-3a9e","X":["header-list-7d42"]}}})")};
    publishConfig(*c, "встроенный");
    setUIAddress(1234, "ui-token-5f2c");
    auto r = std::make_shared<CheckResult>();
    r->Cand.ID = "node:n1";
    // An error text is free prose, so the secrets in it can be found only by their values, not by
    // a member name.
    r->Error = "dial with node-pass-4e8a failed, then quote\"d-secret-11ee";
    addResult(r);

    const fs::path data = dataDir();
    std::string launcherLog;
    // One line for each secret, so a value that slips through shows up in launcher.log whatever
    // its source.
    for (const auto& s : secrets_) launcherLog += "2026-12-15 11:00:00.000 строка с " + s + "\n";
    // Here the log holds the secret with its quote escaped by a backslash, a form that a search
    // for the plain value does not match.
    launcherLog += R"(2026-12-15 11:00:01.000 в JSON: {"password":"quote\"d-secret-11ee"})" "\n";
    spit(data / "logs/launcher.log", launcherLog);
    spit(data / "logs/launcher.log.1", "старое: ui-token-5f2c\n");
    // Where core mode keeps its files: its protected folder when it runs elevated.
    const fs::path home = coreHome(runDir() / "core");
    // Only core.log changes place with elevation; sing-box.log below lies in coreHome either way.
    spit((coreModeElevated() ? home : data / "logs") / "core.log", "core: warp-key-a9d1\n");
    // Longer than the tail the report keeps: only the end goes in.
    spit(home / "sing-box.log", std::string(300 * 1024, 'x') + "\nuuid node-uuid-0b6f\nlast line\n");
    // The key, token and id are listed in secrets_, while address_v4 is not, so the tests do not
    // ask for it to be masked.
    spit(data / "warp.json",
         R"({"private_key":"warp-key-a9d1","token":"warp-token-77be","id":"warp-device-51aa","address_v4":"172.16.0.2"})");
  }
  void TearDown() override {
    setUIAddress(0, "");
    ConfiguredTest::TearDown();
  }

  test::TempDir out_;
};

TEST_F(Report, HoldsTheLogsCheckSettingsAndVersionsWithoutAnySecret) {
  const auto path = writeReport(out_.path());
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(path->parent_path(), out_.path());
  EXPECT_TRUE(path->filename().string().starts_with("VESK-report-")) << *path;
  EXPECT_EQ(path->extension(), ".zip");

  const auto files = unzip(*path);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  // The list is in sorted order, as the map gives it. warp.json is not in it: the report does not
  // carry that file even though it lies in the data directory.
  EXPECT_EQ(names, (std::vector<std::string>{"about.json", "check.json", "core.log", "launcher.log", "launcher.log.1",
                                             "settings.json", "sing-box.log"}));
  for (const auto& [name, bytes] : files) {
    // The search runs over unpacked bytes, since compression would hide a leaked text from a
    // search of the zip itself.
    for (const auto& secret : secrets_) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << name;
    EXPECT_EQ(bytes.find("and-more"), std::string::npos) << "a secret masked only in part, in " << name;
    // The part after the quote reads the same in the plain and the escaped form, so one search
    // covers both.
    EXPECT_EQ(bytes.find("d-secret"), std::string::npos) << "a secret in its JSON-escaped form, in " << name;
  }

  // The words around a secret stay, so the log line can still be read.
  EXPECT_NE(files.at("launcher.log").find("строка с ***\n"), std::string::npos);
  EXPECT_NE(files.at("check.json").find("dial with *** failed"), std::string::npos);
  const std::string& coreTail = files.at("sing-box.log");
  // The seeded log has 300 KiB of filler before its last two lines, while the limit is 256 KiB, so
  // the front is cut and the end must survive with its secret masked.
  EXPECT_LE(coreTail.size(), 256u * 1024);
  EXPECT_TRUE(coreTail.ends_with("uuid ***\nlast line\n"));

  const auto about = parseJson(files.at("about.json"));
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["version"], "1.5.1");
  EXPECT_EQ((*about)["configSource"], "встроенный");
  EXPECT_TRUE((*about)["configVersion"].is_number());
  EXPECT_TRUE((*about)["os"].get<std::string>().starts_with("Linux")) << *about;
  EXPECT_TRUE(parseJson(files.at("settings.json")));
}

// The members a node kind names its secrets with, by pattern: every text of each, in lists and
// objects too, leaves the report, wherever the logs quote it.
TEST_F(Report, HidesSecretMembersByTheirNames) {
  // Each pair is a member name and its value as JSON text: a string, a list or an object.
  const std::vector<std::pair<std::string, std::string>> members{
      {"psk", R"("psk-0a1b")"},
      {"client_key", R"(["-----BEGIN KEY-----", "client-key-line-2c3d"])"},
      {"short_id", R"("short-id-4e5f")"},
      {"static_key", R"("static-key-6071")"},
      {"tls_crypt_key", R"({"key": "wrap-key-8293"})"},
      {"access_token", R"("token-secret-a4b5")"},
      {"token_secret", R"("token-secret-c6d7")"},
      {"pin", R"("pin-e8f9")"},
      {"certificate_public_key_sha256", R"(["pin-sha-1a2b"])"},
      {"key_password", R"("key-pass-3c4d")"},
      {"protocol_param", R"("proto-param-5e6f")"},
      {"obfs_param", R"("obfs-param-7081")"},
      {"user_id", R"("user-id-92a3")"},
      {"users", R"([{"name": "user-name-b4c5", "password": "users-pass-d6e7"}])"},
      {"uuid", R"("uuid-f809")"},
  };
  std::string log;
  // Extends a copy of the published config and publishes that, leaving the one in use as it was.
  auto c = std::make_shared<RemoteConfig>(*cfg());
  for (const auto& [member, value] : members) {
    Node node;
    node.ID = member;
    // The value goes in without added quotes because it is already JSON.
    node.Outbound = R"({"type":"vless",")" + member + R"(":)" + value + "}";
    c->Nodes.push_back(node);
    log += "2026-12-15 11:00:00.000 " + value + "\n";
  }
  publishConfig(*c, "встроенный");
  spit(dataDir() / "logs/launcher.log", log);

  const auto path = writeReport(out_.path());
  ASSERT_TRUE(path) << path.error().text;
  // at() throws when the log is not in the report, so the searches below cannot pass on an empty
  // text.
  const std::string reported = unzip(*path).at("launcher.log");
  for (const auto& [member, value] : members) {
    SCOPED_TRACE(member);
    auto json = parseJson(value);
    ASSERT_TRUE(json);
    std::vector<std::string> texts;
    // A std::function, because the lambda calls itself. It gathers the string values at any depth
    // but not the member names: "users" yields two texts, and the word "key" inside tls_crypt_key
    // is not expected to vanish.
    const std::function<void(const Json&)> collect = [&](const Json& j) {
      if (j.is_string()) texts.push_back(j.get<std::string>());
      if (j.is_structured())
        for (const auto& inner : j) collect(inner);
    };
    collect(*json);
    for (const auto& text : texts) EXPECT_EQ(reported.find(text), std::string::npos) << text;
  }
}

TEST_F(Report, MissingLogsAreLeftOut) {
  fs::remove_all(dataDir() / "logs");
  fs::remove_all(runDir() / "core");
  fs::remove_all(coreHome(runDir() / "core"));
  const auto path = writeReport(out_.path());
  ASSERT_TRUE(path) << path.error().text;
  const auto files = unzip(*path);
  // Of the seven entries the four logs are gone, which leaves about.json, check.json and
  // settings.json.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(files.contains("check.json"));
}

// The folder the report goes to: Downloads, else the desktop, else none (the caller then uses
// the data directory).
TEST(UserSaveDir, PrefersDownloadsThenTheDesktop) {
  test::TempDir home;
  const test::ScopedEnv homeVar("HOME", home.path().string());
  const test::ScopedEnv downloads("XDG_DOWNLOAD_DIR", std::nullopt);
  const test::ScopedEnv desktop("XDG_DESKTOP_DIR", std::nullopt);
  // The folders are made one at a time, so each expectation shows what the newest one changes;
  // with none of them the result is an empty path.
  EXPECT_EQ(userSaveDir(), fs::path());
  fs::create_directories(home.path() / "Desktop");
  EXPECT_EQ(userSaveDir(), home.path() / "Desktop");
  fs::create_directories(home.path() / "Downloads");
  EXPECT_EQ(userSaveDir(), home.path() / "Downloads");
  fs::create_directories(home.path() / "Загрузки");
  ::setenv("XDG_DOWNLOAD_DIR", (home.path() / "Загрузки").c_str(), 1);
  // The folder named by the variable wins although Downloads exists too.
  EXPECT_EQ(userSaveDir(), home.path() / "Загрузки");
  ::setenv("XDG_DOWNLOAD_DIR", (home.path() / "нет").c_str(), 1);
  // The fallback goes to the desktop, not to the Downloads folder that still exists in this home.
  EXPECT_EQ(userSaveDir(), home.path() / "Desktop") << "a download folder that does not exist";
}

}  // namespace
}  // namespace vesk
