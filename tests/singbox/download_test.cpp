#include "singbox/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>

#include "support/corefixture.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vesk::test;

// The Linux release's layout, with the stand-in core as the executable; built once.
const std::string& releaseArchive() {
  // The version in the folder name matches the one the install log line is expected to name.
  // LICENSE is there so that a test can see it left out of the installed folder.
  static const std::string bytes = makeArchive(false, {{"sing-box-1.14.3-linux-amd64/LICENSE", "licence"},
                                                      {"sing-box-1.14.3-linux-amd64/sing-box", fakecoreBytes()}});
  return bytes;
}

class CoreDownload : public ConfiguredTest {
 protected:
  // Routes are registered before the server starts. Each handler counts its request first, so a
  // test can tell a refusal made before any network use (0) from a failed download.
  void SetUp() override {
    ConfiguredTest::SetUp();
    server.http.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 404;
    });
    server.http.Get("/core", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(archive, "application/gzip");
    });
    server.start();
  }
  // The configuration names the given URLs and the digest of `archive`.
  void useURLs(std::vector<std::string> urls) {
    // The digest is taken from `archive` as it is now. A test that serves other bytes must assign
    // them before calling this, or the download fails on the digest instead of on what the test is
    // about.
    publish([&](RemoteConfig& c) {
      c.Core.URLs = std::move(urls);
      c.Core.SHA256 = sha256Hex(archive);
    });
  }

  // Keeps a value from the developer's own environment out of the tests: with the variable set,
  // coreBinary() would point outside the temporary data folder.
  ScopedEnv noOverride_{"VESK_SINGBOX", std::nullopt};
  std::string archive = releaseArchive();
  // Atomic because the handlers increment it on the server's threads while the test thread reads
  // and resets it.
  std::atomic<int> requests{0};
  fakes::LoopbackHttp server;  // last: it stops before the state its handlers read goes
};

TEST_F(CoreDownload, PathsFollowTheVersionAndTheOverride) {
  publish([](RemoteConfig& c) { c.Core.Version = "9.9.9"; });
  EXPECT_EQ(coreDir(), dataDir() / "core" / "9.9.9");
  EXPECT_EQ(coreBinary(), dataDir() / "core" / "9.9.9" / "sing-box");
  // The override is used whole, space included: neither the version folder nor the executable name
  // is appended to it.
  ScopedEnv otherCore("VESK_SINGBOX", "/opt/other core/sb");
  EXPECT_EQ(coreBinary(), fs::path("/opt/other core/sb"));
}

TEST_F(CoreDownload, VersionThatIsNoPlainFolderNameIsRefused) {
  useURLs({server.url("/core")});
  for (const std::string version : {"", ".", "..", "../1.14.3", "1.14/3", "1.14\\3", "1.14 3", "1.14.3:x", "версия"}) {
    SCOPED_TRACE(version);
    publish([&](RemoteConfig& c) {
      c.Core.Version = version;
      c.Core.URLs = {server.url("/core")};
      c.Core.SHA256 = sha256Hex(archive);
    });
    auto path = ensureCore(*cfg(), nullptr);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "недопустимая версия ядра: \"" + version + "\"");
  }
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(fs::is_empty(dataDir() / "core"));
  EXPECT_FALSE(fs::exists(dataDir() / "1.14.3")) << "nothing beside the core folder either";

  publish([&](RemoteConfig& c) {
    c.Core.Version = "1.14.3-beta.1+Linux_x";
    c.Core.URLs = {server.url("/core")};
    c.Core.SHA256 = sha256Hex(archive);
  });
  auto path = ensureCore(*cfg(), nullptr);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, dataDir() / "core" / "1.14.3-beta.1+Linux_x" / "sing-box");
}

// A core counts as present above 1 MiB and with the release archive it came from kept beside it,
// which an elevated core mode checks and unpacks itself; anything less is downloaded again.
TEST_F(CoreDownload, OnlyACoreWithItsArchiveIsUsedWithoutDownloadOrLog) {
  const struct {
    const char* what;
    size_t size;
    bool archiveKept;
    int requests;
  } cases[] = {
      {"a core and its archive", 1'048'577, true, 0},
      {"a core of exactly one mebibyte", 1'048'576, true, 1},
      {"a core without its archive", 1'048'577, false, 1},
  };
  useURLs({server.url("/core")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(coreDir());
    requests = 0;
    spit(coreBinary(), std::string(c.size, 'x'));
    if (c.archiveKept) spit(vesk::coreArchive(*cfg()), "kept");
    auto path = ensureCore(*cfg(), nullptr);
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, coreBinary());
    EXPECT_EQ(requests, c.requests);
    if (c.requests == 0) {
      EXPECT_THAT(log(), Not(HasSubstr("core:")));
      continue;
    }
    EXPECT_EQ(slurp(*path), fakecoreBytes());
    EXPECT_EQ(slurp(vesk::coreArchive(*cfg())), archive);
  }
}

TEST_F(CoreDownload, FailedURLIsLoggedAndTheNextOneInstalls) {
  useURLs({server.url("/missing"), server.url("/core")});
  std::vector<std::pair<std::string, double>> progress;
  auto path = ensureCore(*cfg(), [&](const std::string& stage, double f) { progress.emplace_back(stage, f); });
  ASSERT_TRUE(path) << path.error().text;

  EXPECT_THAT(log(), HasSubstr(" core: " + server.url("/missing") + ": HTTP 404\n"));
  EXPECT_THAT(log(), HasSubstr(" core: установлен sing-box 1.14.3 из " + server.url("/core") + "\n"));
  EXPECT_EQ(slurp(*path), fakecoreBytes());
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(coreDir() / "LICENSE"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(std::string("Загрузка ядра маршрутизации…"), 0.0));
  EXPECT_DOUBLE_EQ(progress.back().second, 1.0);
}

TEST_F(CoreDownload, ArchiveWithoutTheRightDigestIsNeverUnpacked) {
  for (const std::string& digest : {std::string(64, '0'), std::string()}) {
    SCOPED_TRACE(digest);
    publish([&](RemoteConfig& c) {
      c.Core.URLs = {server.url("/core")};
      c.Core.SHA256 = digest;
    });
    auto path = ensureCore(*cfg(), nullptr);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "не удалось загрузить ядро sing-box: контрольная сумма архива не совпадает");
    EXPECT_THAT(log(), HasSubstr(" core: " + server.url("/core") + ": контрольная сумма архива не совпадает\n"));
    EXPECT_TRUE(fs::is_empty(coreDir()));
  }
}

TEST_F(CoreDownload, DigestComparisonIgnoresLetterCase) {
  publish([&](RemoteConfig& c) {
    c.Core.URLs = {server.url("/core")};
    c.Core.SHA256 = sha256Hex(archive);
    for (char& ch : c.Core.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  EXPECT_TRUE(ensureCore(*cfg(), nullptr));
}

TEST_F(CoreDownload, FailuresNameTheLastError) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no URLs", {}, {}, "не удалось загрузить ядро sing-box: нет адресов загрузки ядра"},
      {"no executable",
       {{"sing-box-1.14.3-linux-amd64/README.md", "read me"}},
       {"/core"},
       "не удалось загрузить ядро sing-box: в архиве нет sing-box"},
      {"executable too small", {{"sing-box", "tiny"}}, {"/core"}, "не удалось загрузить ядро sing-box: в архиве нет sing-box"},
      {"all missing", {}, {"/missing", "/missing"}, "не удалось загрузить ядро sing-box: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive = makeArchive(false, c.entries);
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(server.url(p));
    useURLs(urls);
    auto path = ensureCore(*cfg(), nullptr);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, c.error);
  }
}

TEST_F(CoreDownload, UnreadableArchiveIsLoggedAsUnpackingError) {
  archive = "not an archive at all";
  useURLs({server.url("/core")});
  auto path = ensureCore(*cfg(), nullptr);
  ASSERT_FALSE(path);
  EXPECT_THAT(log(), HasSubstr(" core: распаковка " + server.url("/core") + ": "));
}

TEST_F(CoreDownload, ConcurrentCallersDownloadOnce) {
  useURLs({server.url("/core")});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      if (ensureCore(*cfg(), nullptr)) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(requests, 1);
}

class CoreExtract : public ConfiguredTest {};

TEST_F(CoreExtract, KeepsExecutablesAndLibrariesOfTheTopFolderOnly) {
  for (const bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    TempDir out;
    // The top folder may have any name, and a backslash separates like a slash. Names match
    // without regard to case, so SING-BOX.EXE is kept. Other.DLL lies one level too deep,
    // beside.dll has no folder at all, and README.md is neither an executable nor a library.
    const std::string bytes = makeArchive(zip, {
                                                   {"core-of-any-name/", "", true},
                                                   {"core-of-any-name/SING-BOX.EXE", "exe"},
                                                   {"core-of-any-name/libcronet.dll", "dll"},
                                                   {"core-of-any-name/README.md", "read me"},
                                                   {"core-of-any-name/deep/Other.DLL", "deeper"},
                                                   {"core-of-any-name\\sing-box", "linux core"},
                                                   {"../../escape.dll", "escape"},
                                                   {"second/libcronet.dll", "other top folder"},
                                                   {"LICENSE", "licence"},
                                                   {"beside.dll", "no folder"},
                                                   {"core-of-any-name/libcronet.dll", "later"},
                                               });
    ASSERT_TRUE(extractCore(bytes, out.path()));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"SING-BOX.EXE", "libcronet.dll", "sing-box"}));
    // When a name comes twice, the later entry overwrites the earlier one.
    EXPECT_EQ(slurp(out.path() / "libcronet.dll"), "later");
    EXPECT_EQ(slurp(out.path() / "sing-box"), "linux core");
    EXPECT_EQ(fs::status(out.path() / "SING-BOX.EXE").permissions() & fs::perms::all, fs::perms(0755));
    // If the first component were merely dropped as the top folder, "../../escape.dll" would
    // become "../escape.dll" and land here, beside the output folder.
    EXPECT_FALSE(fs::exists(out.path().parent_path() / "escape.dll"));
  }
}

// Names Windows would read as a drive, a stream or a device refuse the archive; names that only
// look alike pass.
TEST_F(CoreExtract, OnlyPlainWindowsFileNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Device names count in either case and up to the first dot, so LPT9.sys.dll is refused, as are
  // a space before the dot and a superscript digit. One digit makes a device: com1 is refused,
  // com10 and the bare lpt pass.
  const Case cases[] = {
      {"D:evil.dll", false},   {"c:sing-box.exe", false}, {"x.exe:stream.dll", false}, {"CON.dll", false},
      {"nul.exe", false},      {"Aux .dll", false},       {"com1.dll", false},         {"LPT9.sys.dll", false},
      {"COM¹.dll", false},     {"conout$.exe", false},
      {"a|b.dll", false},      {"a\x01b.dll", false},    {"console.dll", true},       {"com10.dll", true},
      {"lpt.exe", true},       {"nul-x.dll", true},       {"libcronet.dll", true},     {"sing-box.exe", true},
  };
  for (const Case& c : cases) {
    TempDir out;
    const auto r = extractCore(makeArchive(true, {{"top/" + c.name, "x"}}), out.path());
    EXPECT_EQ(r.has_value(), c.plain) << c.name;
    // A refused archive leaves nothing behind in the output folder.
    EXPECT_EQ(fs::is_empty(out.path()), !c.plain) << c.name;
  }
}

// Each file alone is small, together they pass the cap: refused while reading, not after.
TEST_F(CoreExtract, UnpackedSizeIsCapped) {
  // Two parts make 140,000,000 bytes and stay under the cap; the third brings the total to
  // 210,000,000 and passes it, so c.dll must not appear.
  const std::string part(70'000'000, '\0');
  const std::string bomb = makeArchive(true, {{"top/a.dll", part}, {"top/b.dll", part}, {"top/c.dll", part}});
  // The packed size is tiny, so a limit on the download alone would not catch this archive.
  EXPECT_LT(bomb.size(), 1'000'000u);
  TempDir out;
  const auto r = extractCore(bomb, out.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "архив: распакованные файлы больше 200 МБ");
  EXPECT_FALSE(fs::exists(out.path() / "c.dll"));
}

TEST_F(CoreExtract, BrokenArchiveIsAnError) {
  TempDir out;
  // Starts with the ZIP signature, so recognising the format by its first bytes is not enough to
  // accept it.
  EXPECT_FALSE(extractCore("PK\x03\x04 broken", out.path()));
  EXPECT_FALSE(extractCore("", out.path()));
}

// The archive is valid; the output folder is what's missing. extractCore does not create it and
// returns the failed write as an error.
TEST_F(CoreExtract, WriteFailureStopsTheWalk) {
  const std::string bytes = makeArchive(true, {{"top/a.exe", "a"}});
  auto r = extractCore(bytes, dataDir() / "no such folder");
  EXPECT_FALSE(r);
}

class Download : public ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    server.http.Get("/sized", [&](const httplib::Request& req, httplib::Response& res) {
      agent = req.get_header_value("User-Agent");
      res.set_content(body, "application/octet-stream");
    });
    server.http.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      // The provider runs after the handler has returned, so it may use only the fixture's
      // members, not the handler's locals. A chunked response carries no Content-Length.
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
    server.http.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sized"); });
    server.http.Get("/broken", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    server.start();
  }
  std::string body = std::string(300'000, 'b');
  std::string agent;
  fakes::LoopbackHttp server;  // last: it stops before the state its handlers read goes
};

// A fraction needs a total. With a length the reports never go backwards and end at 1.0; without
// one the callback stays silent, yet the body still arrives whole.
TEST_F(Download, ReportsProgressOnlyWithAContentLength) {
  std::vector<double> seen;
  auto got = downloadWithProgress(server.url("/sized"), std::chrono::seconds(10), [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, body);
  EXPECT_EQ(agent, "VESK-Launcher/1.5.1");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);

  seen.clear();
  got = downloadWithProgress(server.url("/chunked"), std::chrono::seconds(10), [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, body);
  EXPECT_TRUE(seen.empty());
}

// The redirect target is relative and is resolved against the same server. For a 500 the error
// holds only the status, not the response body. A null progress callback is accepted.
TEST_F(Download, FollowsRedirectsAndRefusesOtherStatuses) {
  auto got = downloadWithProgress(server.url("/moved"), std::chrono::seconds(10), nullptr);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, body);
  got = downloadWithProgress(server.url("/broken"), std::chrono::seconds(10), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "HTTP 500");
}

}  // namespace
}  // namespace vesk
