#include "core/coremode.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "config/config.h"
#include "core/coreconfig.h"
#include "core/helpers.h"
#include "platform/process.h"
#include "platform/protected.h"
#include "singbox/tunconfig.h"
#include "support/corefixture.h"
#include "support/fixtures.h"
#include "support/launcher/launcher_process.h"
#include "support/testenv.h"
#include "util/crypto.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

// Core mode as the launcher runs it: the real executable with the core-mode flags, running the
// stand-in routing core on a TUN configuration for a node route.
class CoreMode : public DataDirTest {
 protected:
  void SetUp() override {
    ctl_ = runDir() / "core";
    fs::create_directories(ctl_);
    home_ = coreHome(ctl_);
    auto c = parseConfig(nullptr);
    ASSERT_TRUE(c);
    publishConfig(*c, "встроенный");
  }
  // The signed configuration's node "n1", whose stand-in core behaves as the knobs say
  // (tests/support/fakecore).
  void writeConfig(const std::string& knobs) {
    node_ = R"({"type":"socks","server":"127.0.0.1","server_port":1)" + (knobs.empty() ? "" : R"(,"fakecore":)" + knobs) + "}";
  }
  // The community's configuration as core mode builds the route from it: the core's archive by
  // its digest and the node, with nothing to look up outside this machine.
  Json signedDocument(const std::string& archive) const {
    return {{"configVersion", 1},
            {"core", coreMember(sha256Hex(archive), "http://127.0.0.1:1/")},
            {"routing", {{"resolveHosts", Json::array()}}},
            {"nodes", Json::array({{{"id", "n1"}, {"outbound", Json::parse(node_)}}})}};
  }
  void TearDown() override {
    // A core left running by a failed test.
    if (const auto f = readJsonFile(home_ / "core.json"); f.value("state", "") == "running")
      killProcess(f.value("pid", int64_t{0}));
  }

  // Core mode as the launcher starts it, run by this test program (which keeps its protected
  // folder under the test's own data directory base). bin is the core, given as the launcher
  // gives it and kept as a release archive that the signed cached configuration names, which is
  // what an elevated core mode runs.
  ChildProcess start(const fs::path& bin = VESK_FAKECORE, int64_t parent = 0, fs::path ctl = {}) {
    if (ctl.empty()) ctl = ctl_;
    const std::string archive = coreArchiveOf(bin);
    spit(archiveIn(ctl), archive);
    writeSignedCache(signedDocument(archive), cacheIn(ctl));
    return startWith(bin, ctl, parent);
  }
  // Where the launcher keeps the core's archive and the cached configuration, in the data folder
  // whose control folder is ctl.
  static fs::path archiveIn(const fs::path& ctl) { return ctl.parent_path().parent_path() / "core" / "sing-box.tar.gz"; }
  static fs::path cacheIn(const fs::path& ctl) { return ctl.parent_path().parent_path() / "config.cache.json"; }
  // Core mode with the files as they are.
  ChildProcess startWith(const fs::path& bin, fs::path ctl = {}, int64_t parent = 0, fs::path archive = {}) {
    if (ctl.empty()) ctl = ctl_;
    if (archive.empty()) archive = archiveIn(ctl);
    ProcessOptions options;
    options.captureOutput = false;
    return startProcess(currentExePath(),
                        {"--core", "--bin=" + bin.string(), "--archive=" + archive.string(),
                         "--remote=" + cacheIn(ctl).string(), "--route=node:n1", "--ctl=" + ctl.string(), "--parent",
                         std::to_string(parent), "--run=r1"},
                        options)
        .value();
  }
  std::string state() const { return readJsonFile(home_ / "core.json").value("state", ""); }
  bool waitState(const std::string& want, std::chrono::milliseconds limit = 10s) const {
    return waitUntil([&] { return state() == want; }, limit);
  }
  std::string coreLog() const {
    return slurp(coreModeElevated() ? home_ / "core.log" : data_.base() / "VESK Launcher/logs/core.log");
  }

  // Started as a plain child, as with VESK_NOELEVATE: elevated exactly when the tests run as root.
  ScopedEnv noElevate_{"VESK_NOELEVATE", "1"};
  fs::path ctl_;
  fs::path home_;  // where core mode writes: its protected folder when elevated
  fs::path archive_ = dataDir() / "core" / "sing-box.tar.gz";
  std::string node_ = R"({"type":"socks","server":"127.0.0.1","server_port":1})";
};

TEST_F(CoreMode, RunsUntilANewStopFlagWhateverTheLauncherDoes) {
  spit(ctl_ / "stop.flag", "stop");  // left over from an earlier run
  auto mode = start();
  ASSERT_TRUE(waitState("running")) << slurp(home_ / "core.json");

  const auto running = readJsonFile(home_ / "core.json");
  const int64_t corePid = running.value("pid", int64_t{0});
  EXPECT_GT(corePid, 0);
  EXPECT_TRUE(processAlive(corePid));
  EXPECT_TRUE(fs::exists(ctl_ / "stop.flag")) << "the player's folder is only read";
  EXPECT_TRUE(fs::is_directory(home_ / "sb"));
  // The core writes its start line into its log file, after the pre-start line.
  EXPECT_TRUE(std::regex_search(slurp(home_ / "sing-box.log"),
                                std::regex(R"(INFO sing-box pre-started \(.*\)\n.* INFO sing-box started \()")))
      << slurp(home_ / "sing-box.log");
  EXPECT_EQ(fs::status(home_ / "sing-box.stderr.log").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_NE(coreLog().find("core: работает, pid=" + std::to_string(corePid)), std::string::npos);

  // Parent 0: no launcher to watch, so only the flag or the core's end stops it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(state(), "running");

  fs::remove(ctl_ / "stop.flag");
  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
  const std::string text = slurp(home_ / "core.json");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"re(\{"state":"stopped","pid":0,"run":"r1","updated":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re")))
      << text;
  EXPECT_FALSE(processAlive(corePid));
  EXPECT_FALSE(fs::exists(home_ / "core.json.tmp"));
  EXPECT_NE(coreLog().find("core: остановка: запрос лаунчера"), std::string::npos);
}

TEST_F(CoreMode, EarlyExitReportsTheExitStatusAndTheOutputTail) {
  writeConfig(R"({"exit": "FATAL 1\nFATAL 2\nFATAL 3\nFATAL 4\nFATAL 5\nFATAL 6\nFATAL 7", "exit_after_ms": 300})");
  auto mode = start();
  ASSERT_EQ(mode.wait(10s), 0);
  const auto f = readJsonFile(home_ / "core.json");
  EXPECT_EQ(f.value("state", ""), "error");
  EXPECT_EQ(f.value("pid", -1), 0);
  EXPECT_EQ(f.value("error", ""), "ядро завершилось (exit status 1): FATAL 2 | FATAL 3 | FATAL 4 | FATAL 5 | FATAL 6 | FATAL 7");
}

// The tunnel's configuration passes core mode's checks but fails when the core starts it: a
// WireGuard endpoint whose keys the core takes only then.
TEST_F(CoreMode, StartFailureEndsInErrorWithTheCoresText) {
  node_ = R"({"type":"wireguard","address":["172.16.0.2/32"],"private_key":"AAAA","peers":[{"address":)"
          R"("127.0.0.1","port":2408,"public_key":"AAAA","allowed_ips":["0.0.0.0/0"]}]})";
  auto mode = start();
  ASSERT_EQ(mode.wait(10s), 0);
  const auto f = readJsonFile(home_ / "core.json");
  EXPECT_EQ(f.value("state", ""), "error");
  EXPECT_EQ(f.value("error", ""),
            "ядро завершилось (exit status 1): FATAL start service: start outbound/wireguard[proxy]: setup wireguard:  | "
            "…: IPC error -22: failed to set private_key: hex string does not fit the slice");
}

// The route comes only from the configuration the release key signed: a node of a kind that does
// more than carry traffic is refused, and so is every node of a cache that is not signed by the
// release key or not the player's own file. No core runs for any of them.
TEST_F(CoreMode, RouteComesOnlyFromTheSignedConfiguration) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: an unelevated core mode takes what the launcher takes";
  TempDir outside;
  const fs::path signature = fs::path(cacheIn(ctl_)) += ".sig";
  const std::string archive = coreArchiveOf(VESK_FAKECORE);
  const auto signedCache = [&] { writeSignedCache(signedDocument(archive), cacheIn(ctl_)); };
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* error;
  } cases[] = {
      {"a tor node",
       [&] {
         node_ = R"({"type":"tor","data_directory":")" + (outside.path() / "tor").string() +
                 R"(","torrc":{"SocksPort":"0.0.0.0:9050"}})";
         signedCache();
       },
       "узел «n1»: «type» — такой вид узла не допускается"},
      {"a file named in the node",
       [&] {
         node_ = R"({"type":"trojan","server":"127.0.0.1","server_port":1,"tls":{"certificate_path":"/etc/shadow"}})";
         signedCache();
       },
       "узел «n1»: лишний член «tls.certificate_path»"},
      {"the cache without its signature",
       [&] {
         signedCache();
         fs::remove(signature);
       },
       "узла «n1» нет в конфигурации сообщества"},
      {"the cache signed with another key",
       [&] {
         signedCache();
         const std::string bytes = slurp(cacheIn(ctl_));
         spit(signature, signRelease("config.json", "1", bytes, newReleaseKey().value().privatePem).value());
       },
       "узла «n1» нет в конфигурации сообщества"},
      {"the cache a link to one elsewhere",
       [&] {
         signedCache();
         fs::rename(cacheIn(ctl_), outside.path() / "config.cache.json");
         fs::create_symlink(outside.path() / "config.cache.json", cacheIn(ctl_));
       },
       "узла «n1» нет в конфигурации сообщества"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig("");
    fs::remove(cacheIn(ctl_));
    spit(archiveIn(ctl_), archive);
    c.plant();
    auto mode = startWith(VESK_FAKECORE);
    ASSERT_EQ(mode.wait(10s), 0);
    const auto f = readJsonFile(home_ / "core.json");
    EXPECT_EQ(f.value("state", ""), "error");
    EXPECT_EQ(f.value("error", ""), std::string("конфигурация маршрута не принята: ") + c.error);
    EXPECT_FALSE(fs::exists(home_ / "sing-box.stderr.log")) << "no core ran";
  }
  EXPECT_FALSE(fs::exists(outside.path() / "tor"));
}

// What a program of the player's writes into the control folder for the core, a configuration that
// routes every account's traffic through a tor outbound and the refresh's networks, is never read:
// core mode runs the configuration it built from the signed one.
TEST_F(CoreMode, ThePlayersConfigurationFilesAreNotRead) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: core mode runs unelevated here";
  spit(ctl_ / "tun.json", R"({"inbounds":[{"type":"tun","route_address":["0.0.0.0/1","128.0.0.0/1"]}],
                              "outbounds":[{"type":"tor","tag":"proxy"}]})");
  spit(ctl_ / "resolve.json", R"({"adapter":"eth0","hosts":["example.com"],"knownNets":["0.0.0.0/1"],"servers":["1.1.1.1"]})");
  auto mode = start();
  ASSERT_TRUE(waitState("running")) << slurp(home_ / "core.json");
  const auto config = readCachedConfig(cacheIn(ctl_));
  ASSERT_TRUE(config);
  EXPECT_EQ(slurp(home_ / "tun.json"),
            buildTunConfig(nodeRoute(config->Nodes.at(0), 0), *config, home_ / "sing-box.log", buildRouteAddress(*config, {})).value());
  EXPECT_EQ(fs::status(home_ / "tun.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(coreLog().find("core: ip-слой подсетей=0, route_address="), std::string::npos);
  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
}

// A core that dies after its start line; its tail joins its own log and its output.
TEST_F(CoreMode, CoreEndingWhileRunningIsAnError) {
  const std::string body = "echo 'INFO sing-box started' >> \"" + (home_ / "sing-box.log").string() +
                           "\"\nsleep 0.5\necho 'FATAL route gone' >&2\nexit 2";
  auto mode = start(scriptCore(data_.base(), body));
  ASSERT_EQ(mode.wait(10s), 0);
  const std::string error = readJsonFile(home_ / "core.json").value("error", "");
  EXPECT_TRUE(error.starts_with("ядро остановилось (exit status 2): INFO sing-box started | ")) << error;
  EXPECT_TRUE(error.ends_with("FATAL route gone")) << error;
}

TEST_F(CoreMode, CoreThatCannotStartIsAnError) {
  auto mode = start(data_.base() / "no-such-core");
  ASSERT_EQ(mode.wait(10s), 0);
  const auto f = readJsonFile(home_ / "core.json");
  EXPECT_EQ(f.value("state", ""), "error");
  EXPECT_FALSE(f.value("error", "").empty());
}

TEST_F(CoreMode, MissingArgumentsWriteNothing) {
  ProcessOptions options;
  options.captureOutput = false;
  auto mode = startProcess(currentExePath(), {"--core", "--ctl=" + ctl_.string()}, options).value();
  ASSERT_EQ(mode.wait(10s), 0);
  EXPECT_FALSE(fs::exists(home_ / "core.json"));
  EXPECT_NE(coreLog().find("core: старт bin= route= parent=0"), std::string::npos);
}

// Waits out the real 20 s grace: the one guarantee that no tunnel outlives launcher and game.
// Two core modes at once: one whose launcher (a process with the name of the program that runs
// core mode, here this test program) ends, and one whose launcher id belongs to another program
// from the start, as after a reuse of the id, which counts as no launcher at all.
TEST_F(CoreMode, LauncherGoneAndNoGameStopsTheCoreAfterTheGrace) {
  GameProcess launcher(data_.base(), currentExePath().filename().string());
  auto stranger = startProcess("sleep", {"600"}).value();
  // The second one is another player's: a protected folder of its own.
  TempDir otherBase;
  const fs::path otherCtl = otherBase.path() / "VESK Launcher" / "run" / "core";
  fs::create_directories(otherCtl);
  auto mode = start(VESK_FAKECORE, launcher.pid());
  fs::path otherHome;
  ChildProcess other;
  {
    const ScopedEnv otherPlayer("LOCALAPPDATA", otherBase.path().string());
    otherHome = coreHome(otherCtl);
    other = start(VESK_FAKECORE, stranger.pid(), otherCtl);
  }
  ASSERT_TRUE(waitState("running"));
  ASSERT_TRUE(waitUntil([&] { return readJsonFile(otherHome / "core.json").value("state", "") == "running"; }, 10s));
  const auto running = std::chrono::steady_clock::now();
  launcher.kill();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_EQ(mode.wait(40s), 0);
  EXPECT_GT(std::chrono::steady_clock::now() - gone, 19s);
  EXPECT_EQ(state(), "stopped");
  EXPECT_NE(coreLog().find("core: остановка: лаунчер закрыт и игра не запущена"), std::string::npos);

  ASSERT_EQ(other.wait(10s), 0) << "the stranger is still alive, yet no launcher";
  EXPECT_GT(std::chrono::steady_clock::now() - running, 19s);
  EXPECT_EQ(readJsonFile(otherHome / "core.json").value("state", ""), "stopped");
  EXPECT_TRUE(processAlive(stranger.pid()));
  stranger.kill();
}

// Core mode owns its core: killed without a chance to stop it, it still takes the core along.
TEST_F(CoreMode, KilledCoreModeTakesItsCoreAlong) {
  auto mode = start();
  ASSERT_TRUE(waitState("running"));
  const int64_t corePid = readJsonFile(home_ / "core.json").value("pid", int64_t{0});
  ASSERT_TRUE(processAlive(corePid));
  mode.kill();
  mode.wait();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(corePid); }, 5s));
  EXPECT_EQ(state(), "running") << "no final state: nobody was left to write one";
}

// A core that never reports its start is stopped by the flag while core mode still waits for it.
TEST_F(CoreMode, StopFlagEndsACoreThatIsStillStarting) {
  writeConfig(R"({"hang": true})");
  auto mode = start();
  ASSERT_TRUE(waitState("starting"));
  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
  EXPECT_EQ(state(), "stopped");
  EXPECT_NE(coreLog().find("core: остановка: запрос лаунчера"), std::string::npos);
}

// Links that a program of the player's plants in the control folder, pointing at a root-owned
// file and folder outside: core mode writes, truncates and changes nothing through them, and a
// linked "stop.flag" stops nothing.
TEST_F(CoreMode, LinksInTheControlFolderLeaveTheirTargetsAlone) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: core mode runs unelevated here";
  TempDir outside;
  const fs::path secret = outside.path() / "secret";
  spit(secret, "root only");
  fs::permissions(secret, fs::perms(0600), fs::perm_options::replace);
  const fs::path locked = outside.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms(0700), fs::perm_options::replace);
  for (const char* name : {"sing-box.stderr.log", "sing-box.log", "core.json", "stop.flag", "cache.db", "core.log"})
    fs::create_symlink(secret, ctl_ / name);
  fs::create_symlink(outside.path() / "planted", ctl_ / "core.json.tmp");
  fs::create_directory_symlink(locked, ctl_ / "sb");

  auto mode = start();
  ASSERT_TRUE(waitState("running")) << slurp(home_ / "core.json");
  std::this_thread::sleep_for(1s);  // supervision turns that would act on the linked stop flag
  EXPECT_EQ(state(), "running");
  fs::remove(ctl_ / "stop.flag");
  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
  EXPECT_EQ(state(), "stopped");

  EXPECT_EQ(slurp(secret), "root only");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(locked).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_FALSE(fs::exists(outside.path() / "planted"));
}

// An elevated core mode runs only the core whose archive the built-in configuration or one signed
// with the release key names; a program of the player's may swap the archive, drop the signature,
// sign with a key of its own or link the archive, and its core never runs.
TEST_F(CoreMode, CoreTheSignedConfigurationDoesNotNameIsRefused) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: an unelevated core mode runs the player's own core";
  TempDir planted;
  const fs::path marker = planted.path() / "ran";
  const fs::path swapped =
      scriptCore(planted.path(), "touch '" + marker.string() + "'\nexec '" + VESK_FAKECORE + "' \"$@\"");
  const std::string genuine = coreArchiveOf(VESK_FAKECORE);
  const std::string foreign = coreArchiveOf(swapped);
  const fs::path signature = fs::path(configCachePath()) += ".sig";
  const auto named = [this](const std::string& archive) { return signedDocument(archive); };
  // Without the release key's signature the cache names neither the core nor the node.
  const char* const kUntrusted = "конфигурация маршрута не принята: узла «n1» нет в конфигурации сообщества";
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* error;
  } cases[] = {
      {"the archive swapped after the download",
       [&] {
         writeSignedCache(named(genuine));
         spit(archive_, foreign);
       },
       "ядро маршрутизации не принято: архив ядра не тот, что назван в конфигурации сообщества (контрольная сумма не "
       "совпадает)"},
      {"the configuration without its signature",
       [&] {
         writeSignedCache(named(foreign));
         fs::remove(signature);
         spit(archive_, foreign);
       },
       kUntrusted},
      {"the configuration signed with another key",
       [&] {
         writeSignedCache(named(foreign));
         const std::string bytes = slurp(configCachePath());
         spit(signature, signRelease("config.json", "1", bytes, newReleaseKey().value().privatePem).value());
         spit(archive_, foreign);
       },
       kUntrusted},
      {"the archive a link to one elsewhere",
       [&] {
         writeSignedCache(named(genuine));
         spit(planted.path() / "elsewhere.tar.gz", genuine);
         fs::remove(archive_);
         fs::create_symlink(planted.path() / "elsewhere.tar.gz", archive_);
       },
       "ядро маршрутизации не принято: архив ядра не прочитан: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto mode = startWith(swapped);
    ASSERT_EQ(mode.wait(10s), 0);
    const auto f = readJsonFile(home_ / "core.json");
    EXPECT_EQ(f.value("state", ""), "error");
    EXPECT_TRUE(f.value("error", "").starts_with(c.error))
        << f.value("error", "");
    EXPECT_FALSE(fs::exists(marker)) << "the planted core ran";
    fs::remove(archive_);
  }
}

// The protected folder belongs to root and is never the player's to change: one that was open to
// another account is set aside with whatever was planted in it.
TEST_F(CoreMode, ProtectedFolderIsRootsAndReset) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: core mode runs unelevated here";
  TempDir outside;
  fs::create_directories(home_);
  fs::create_directory_symlink(outside.path(), home_ / "sb");
  fs::permissions(home_, fs::perms(0777), fs::perm_options::replace);
  ASSERT_EQ(::chown(home_.c_str(), 4321, 4321), 0);
  auto mode = start();
  ASSERT_TRUE(waitState("running"));
  struct stat st{};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::is_symlink(home_ / "sb"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  spit(ctl_ / "stop.flag", "stop");
  ASSERT_EQ(mode.wait(10s), 0);
}

// The files an elevated core mode reads are the player's own, inside the player's data folder:
// it never opens a device, a file of another account or one elsewhere, and says why without
// quoting what it holds.
TEST_F(CoreMode, ReadsOnlyThePlayersOwnFilesInsideTheDataFolder) {
  if (!coreModeElevated()) GTEST_SKIP() << "needs root: core mode runs unelevated here";
  const std::string archive = coreArchiveOf(VESK_FAKECORE);
  const fs::path device = ctl_ / "device.tar.gz";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // what /dev/null is
  const fs::path foreign = ctl_ / "foreign.tar.gz";
  spit(foreign, archive);
  ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
  TempDir outside;
  spit(outside.path() / "sing-box.tar.gz", archive);
  fs::create_directory_symlink(outside.path(), ctl_ / "linked");  // a folder on the way is a link
  const struct {
    fs::path archive;
    std::string error;
  } cases[] = {
      {"/dev/zero", "/dev/zero — не в папке данных игрока"},
      {outside.path() / "sing-box.tar.gz", (outside.path() / "sing-box.tar.gz").string() + " — не в папке данных игрока"},
      {ctl_ / ".." / ".." / ".." / "sing-box.tar.gz",
       (ctl_ / ".." / ".." / ".." / "sing-box.tar.gz").string() + " — не в папке данных игрока"},
      {device, device.string() + " — не обычный файл"},
      {foreign, foreign.string() + " — файл не игрока"},
      {ctl_ / "linked" / "sing-box.tar.gz",
       (ctl_ / "linked" / "sing-box.tar.gz").string() + " — путь через ссылку, такой файл не читаем"},
  };
  writeSignedCache(signedDocument(archive), cacheIn(ctl_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.string());
    auto mode = startWith(VESK_FAKECORE, {}, 0, c.archive);
    ASSERT_EQ(mode.wait(10s), 0);
    const auto f = readJsonFile(home_ / "core.json");
    EXPECT_EQ(f.value("state", ""), "error");
    EXPECT_EQ(f.value("error", ""), "ядро маршрутизации не принято: архив ядра не прочитан: " + c.error);
  }

  // A control folder elsewhere says nothing about where the player's files are.
  const fs::path otherCtl = outside.path() / "ctl";
  fs::create_directories(otherCtl);
  auto mode = start(VESK_FAKECORE, 0, otherCtl);
  ASSERT_EQ(mode.wait(10s), 0);
  EXPECT_EQ(readJsonFile(home_ / "core.json").value("error", ""),
            "конфигурация маршрута не принята: " + otherCtl.string() + " — не папка управления в папке данных игрока");
}

// The product built without a release key would run whatever core a configuration that anyone
// may serve names: it refuses to run core mode elevated at all, before it makes any folder.
TEST(KeylessBuild, RunsNoElevatedCoreMode) {
  if (!runningElevated()) GTEST_SKIP() << "needs root";
  DataDir data;
  const ScopedEnv debug("VESK_DEBUG", "1");
  const fs::path ctl = runDir() / "core";
  fs::create_directories(ctl);
  const auto run = runProgram(VESK_EXE, {"--core", "--bin=" + std::string(VESK_FAKECORE),
                                         "--archive=" + (dataDir() / "core/archive").string(),
                                         "--remote=" + configCachePath().string(),
                                         "--route=node:n1", "--ctl=" + ctl.string(), "--run=r1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("эта сборка лаунчера без ключа выпусков: ядро маршрутизации с правами администратора она не "
                         "запускает"),
            std::string::npos)
      << run.err;
}

// The player's protected folder lets in root and the player's own user id, nobody else: not
// another account of the player's group.
TEST(ProtectedFolder, OnlyThePlayersUserIdMayReadIt) {
  if (!runningElevated()) GTEST_SKIP() << "needs root";
  DataDir data;
  const auto made = prepareProtectedFolder("65534");
  ASSERT_TRUE(made) << made.error().text;
  spit(*made / "core.json", "{}");
  fs::permissions(*made / "core.json", fs::perms(0644));
  // Whether an account with these ids can read the file, asked in a child that takes them on.
  const auto canRead = [&](uid_t uid, gid_t gid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                      ::access((*made / "core.json").c_str(), R_OK) == 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(canRead(65534, 65534)) << "the player";
  EXPECT_FALSE(canRead(4322, 65534)) << "another account in the player's group";
  EXPECT_FALSE(canRead(4322, 4322)) << "anyone else";
  struct stat st{};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_TRUE(prepareProtectedFolder("65534"));
  EXPECT_TRUE(fs::exists(*made / "core.json")) << "a folder of ours is kept";
}

// The folders on the way are taken as they are named: a link among them is refused, not followed.
TEST(ProtectedFolder, ALinkOnTheWayIsRefused) {
  if (!runningElevated()) GTEST_SKIP() << "needs root";
  DataDir data;
  TempDir elsewhere;
  fs::create_directories(protectedBase().parent_path());
  fs::create_directory_symlink(elsewhere.path(), protectedBase());
  const auto made = prepareProtectedFolder("77");
  ASSERT_FALSE(made);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ProtectedFolder, OpenFolderOnTheWayIsRefusedAndALinkReplaced) {
  if (!runningElevated()) GTEST_SKIP() << "needs root";
  DataDir data;
  const fs::path base = protectedBase();
  fs::create_directories(base);
  fs::permissions(data.base(), fs::perms(0777), fs::perm_options::replace);
  EXPECT_FALSE(prepareProtectedFolder("77")) << "a folder on the way is open to everyone";
  fs::permissions(data.base(), fs::perms(0755), fs::perm_options::replace);
  EXPECT_FALSE(prepareProtectedFolder("../77")) << "an account is a number";

  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), base / "77");
  const auto made = prepareProtectedFolder("77");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, base / "77");
  EXPECT_FALSE(fs::is_symlink(*made));
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  struct stat st{};
  ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target keeps its rights";
}

TEST(CoreFile, IsCompactJsonInFieldOrderWrittenThroughATwin) {
  TempDir tmp;
  writeCoreFile(tmp.path(), CoreState::Running, 42, "");
  const std::string running = slurp(tmp.path() / "core.json");
  EXPECT_TRUE(running.starts_with(R"({"state":"running","pid":42,"updated":")")) << running;
  writeCoreFile(tmp.path(), CoreState::Error, 0, "сбой");
  EXPECT_TRUE(slurp(tmp.path() / "core.json").starts_with(R"({"state":"error","pid":0,"error":"сбой","updated":")"));
  EXPECT_FALSE(fs::exists(tmp.path() / "core.json.tmp"));
}

TEST(RouteRefresh, NothingToRefreshReturnsAtOnce) {
  auto stop = std::make_shared<StopSignal>();
  refreshProxyRoutes(RouteRefresh{"VESK", {}, {}, {"1.1.1.1"}}, stop);
  EXPECT_FALSE(stop->fired());
}

}  // namespace
}  // namespace vesk
