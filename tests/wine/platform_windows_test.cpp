// The Windows platform layer against the real system calls, run under Wine by tests/wine/run.
// The test program doubles as its own child process: the helper modes below answer for it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "config/settings.h"
#include "core/coremode.h"
#include "net/socket.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/system.h"
#include "redm/redm.h"
#include "util/strings.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wide command line is parsed afresh because main's argv arrives in the ANSI code page, which
// can lose Cyrillic arguments. CommandLineToArgvW hands back one block, so the strings are
// converted before the single LocalFree.
std::vector<std::string> realArgs() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(fromWide(argv[i]));
  LocalFree(argv);
  return args;
}

// WriteFile bypasses the C runtime's text mode, so "\r\n" in a faked answer reaches the parent's
// pipe as it is and does not become "\r\r\n".
void writeOut(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// An unset variable, an empty one and one too long for the buffer all give an empty string: when
// the value does not fit, the call returns the needed size, which is at least 4096.
std::string env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? fromWide(std::wstring(buf, n)) : std::string();
}

// An empty value removes the variable. A fake answer of "" therefore leaves VESK_FAKE_OUT unset,
// which env() in the child reads back as an empty string.
void setEnv(const wchar_t* name, const fs::path& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

// A file that is missing or cannot be opened reads as an empty string, so callers can poll with
// it. Binary mode keeps line ends as they were written.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls for about ten seconds (500 times 20 ms) and returns an empty string when time runs out. An
// empty file counts as not written yet, since the writer creates it a moment before its text
// lands.
std::string waitForFile(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::string text = slurp(path); !text.empty()) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Helper modes; returns an exit code, or nothing for the normal test run.
std::optional<int> helperMode() {
  const auto args = realArgs();
  const std::string self = toLowerAscii(pathToUtf8(currentExePath().filename()));
  if (self == "netsh.exe" || self == "powershell.exe") {
    std::ofstream(pathFromUtf8(env(L"VESK_FAKE_ARGS")), std::ios::binary)
        << joinCommandLine({args.begin() + 1, args.end()});
    if (const std::string cwd = env(L"VESK_FAKE_CWD"); !cwd.empty())
      std::ofstream(pathFromUtf8(cwd), std::ios::binary) << pathToUtf8(fs::current_path());
    writeOut(env(L"VESK_FAKE_OUT"));
    return std::atoi(env(L"VESK_FAKE_CODE").c_str());
  }
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "--echo-args") {
    std::string out;
    for (size_t i = 2; i < args.size(); ++i) out += args[i] + "|";
    writeOut(out);
    return 0;
  }
  if (args[1] == "--sleep") {
    Sleep(30000);
    return 0;
  }
  if (args[1] == "--listen" && args.size() >= 3) {
    auto listener = Socket::listenTCP(NetAddr::ipv4(127, 0, 0, 1, 0));
    if (!listener) return 1;
    std::ofstream(pathFromUtf8(args[2]), std::ios::binary) << listener->localAddr()->port;
    Sleep(30000);
    return 0;
  }
  if (args[1] == "--nap") {
    Sleep(300);
    return 0;
  }
  // The stand-in routing core: "run -c CONFIG -D DIR --disable-color" reports its start in
  // "sing-box.log" beside the configuration and runs until it is ended.
  if (args[1] == "run" && args.size() >= 4) {
    std::ofstream(pathFromUtf8(args[3]).parent_path() / "sing-box.log", std::ios::binary)
        << "INFO sing-box started (stand-in)\n";
    Sleep(120000);
    return 0;
  }
  // Core mode itself, not elevated, with this program as its routing core, for the node "n1" of
  // the configuration at REMOTE: --core-mode REMOTE CTL.
  if (args[1] == "--core-mode" && args.size() >= 4) {
    runCore({.bin = pathToUtf8(currentExePath()), .remote = args[2], .route = "node:n1", .ctlDir = args[3],
             .home = pathFromUtf8(args[3])});
    return 0;
  }
  if (args[1] == "--lock") return acquireInstanceLock(runDir()) ? 0 : 1;
  if (args[1] == "--write" && args.size() >= 3) {
    std::string out = pathToUtf8(fs::current_path()) + "|";
    for (size_t i = 3; i < args.size(); ++i) out += args[i] + "|";
    std::ofstream(pathFromUtf8(args[2]), std::ios::binary) << out;
    return 0;
  }
  return std::nullopt;
}

// A fresh folder for one test. The process id keeps parallel runs apart and the counter keeps
// folders within one run apart; the last component holds blanks and Cyrillic, so every path built
// on it also exercises quoting and encoding.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("vesk-wine-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(counter_++)) / pathFromUtf8("Папка с пробелом");
    fs::create_directories(path_);
  }
  // The numbered parent goes, not just the inner folder. The error code keeps the destructor from
  // throwing when a child still holds a file there.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_.parent_path(), ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The cases that quoting gets wrong most easily: an empty argument, a tab, quotes inside the text,
// and backslashes before a quote. "C:\Program Files\VESK\" needs quotes for its blank, and its
// last backslash must then be doubled, or it would escape the closing quote.
const std::vector<std::vector<std::string>> kArgSets = {
    {"plain", "two words", ""},
    {"C:\\Program Files\\VESK\\", "trail\\\\", "a\"b", "\"quoted\""},
    {"back\\\\\"slash", "tab\there", "Привет, мир", "C:\\Users\\Иван Петров\\sing-box.exe"},
    {"--core", "--bin", "C:\\x y\\sing-box.exe", "--parent", "1234"},
};

TEST(CommandLine, JoinedArgumentsComeBackFromCommandLineToArgvW) {
  for (const auto& args : kArgSets) {
    // CommandLineToArgvW reads the first word by simpler rules, as the program name. A dummy name
    // stands there so that the arguments under test go through the full rules, and the loop below
    // starts at 1.
    const std::wstring line = L"prog.exe " + toWide(joinCommandLine(args));
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> parsed;
    for (int i = 1; i < argc; ++i) parsed.push_back(fromWide(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(parsed, args) << joinCommandLine(args);
    // splitCommandLine has to agree with the system's parser, because other tests use it to read
    // back what the fake tools recorded.
    EXPECT_EQ(splitCommandLine(joinCommandLine(args)), args);
  }
}

// The same sets go through a real process start. The child puts "|" after every argument, so an
// empty one still shows: the first set gives "plain|two words||".
TEST(Process, ArgumentsSurviveCreateProcessUnchanged) {
  for (const auto& args : kArgSets) {
    std::vector<std::string> full{"--echo-args"};
    full.insert(full.end(), args.begin(), args.end());
    auto run = runHidden(currentExePath(), full);
    ASSERT_TRUE(run) << run.error().text;
    std::string expected;
    for (const auto& a : args) expected += a + "|";
    EXPECT_EQ(run->output, expected);
    EXPECT_EQ(run->exitCode, 0);
  }
}

TEST(Process, ConsoleToolsGiveOutputAndExitCode) {
  auto run = runHidden("cmd.exe", {"/c", "echo hidden-output& exit 3"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 3);
  // Searched for rather than compared, as cmd.exe ends the echoed line with its own line break.
  EXPECT_NE(run->output.find("hidden-output"), std::string::npos) << run->output;

  // Found through PATH and PATHEXT, without the extension.
  auto bare = runHidden("cmd", {"/c", "exit 0"});
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_EQ(bare->exitCode, 0);

  // A program that cannot be found is an error result, not a run with a failing exit status.
  EXPECT_FALSE(runHidden("vesk-no-such-program", {}));
  EXPECT_FALSE(startProcess("C:\\no\\such\\program.exe", {}));
}

TEST(Process, StartsInTheGivenFolder) {
  TempDir dir;
  ProcessOptions options;
  options.workDir = dir.path();
  // The output path is absolute, so the file turns up in the same place even if the working folder
  // were ignored; only its content depends on the folder.
  auto child = startProcess(currentExePath(), {"--write", pathToUtf8(dir.path() / "out.txt")}, options);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->wait(10s), 0);
  // No arguments follow the file name, so the text is just the folder and one "|". Case is ignored
  // because Windows may spell the same path differently.
  EXPECT_TRUE(equalFoldAscii(slurp(dir.path() / "out.txt"), pathToUtf8(dir.path()) + "|"))
      << slurp(dir.path() / "out.txt");
}

TEST(Process, WaitWithALimitKillAndAliveness) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_TRUE(processAlive(currentPid()));

  auto child = startProcess(currentExePath(), {"--sleep"});
  ASSERT_TRUE(child) << child.error().text;
  const int64_t pid = child->pid();
  EXPECT_TRUE(processAlive(pid));
  // An empty optional means the limit passed with the child still running. It is distinct from
  // every exit status, 0 included.
  EXPECT_EQ(child->wait(50ms), std::nullopt);
  child->kill();
  // A killed child reports status 1; the tests below tell a killed child from one that ended by
  // itself in the same way.
  EXPECT_EQ(child->wait(10s), 1);
  // Our handle still holds the id, yet the ended process is not alive.
  EXPECT_FALSE(processAlive(pid));

  // The same ending by process id alone, as for a process the caller holds no handle to. The
  // handle in other serves only to read the status.
  auto other = startProcess(currentExePath(), {"--sleep"});
  ASSERT_TRUE(other);
  killProcess(other->pid());
  EXPECT_EQ(other->wait(10s), 1);
  killProcess(0);
}

// Killed without a chance to stop its core, core mode still takes the core along: the core runs
// in a job that ends with core mode's last handle.
TEST(Process, KilledCoreModeTakesItsCoreAlong) {
  TempDir dir;
  const fs::path config = dir.path() / "config.json";
  std::ofstream(config) << R"({"routing":{"resolveHosts":[]},"nodes":[{"id":"n1","outbound":{"type":"socks","server":"127.0.0.1","server_port":1}}]})";
  auto mode = startProcess(currentExePath(), {"--core-mode", pathToUtf8(config), pathToUtf8(dir.path())});
  ASSERT_TRUE(mode) << mode.error().text;
  int64_t corePid = 0;
  for (int i = 0; i < 500 && corePid == 0; ++i) {
    const std::string text = slurp(dir.path() / "core.json");
    if (text.find("\"running\"") != std::string::npos) corePid = std::atoll(text.substr(text.find("\"pid\":") + 6).c_str());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(corePid, 0) << slurp(dir.path() / "core.json");
  EXPECT_TRUE(processAlive(corePid));
  mode->kill();
  EXPECT_EQ(mode->wait(10s), 1);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !processAlive(corePid);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the core outlived its core mode";
  if (!gone) killProcess(corePid);
}

// The real routing core, asked to stop, ends: on Windows it shuts down on its own after the
// Ctrl-Break (exit status 0) and takes its routes and rules down; Wine 8.0 refuses to send the
// Ctrl-Break (GenerateConsoleCtrlEvent fails with ERROR_INVALID_HANDLE, even from the child's own
// console), so under Wine this shows the fall-back: the core is ended as kill does (status 1).
// tests/wine/run names the core in VESK_TEST_CORE.
TEST(Process, RoutingCoreAskedToStopEnds) {
  const std::string core = getEnv("VESK_TEST_CORE");
  if (core.empty()) GTEST_SKIP() << "VESK_TEST_CORE names no routing core (tests/wine/run sets it)";
  TempDir dir;
  const fs::path config = dir.path() / "config.json";
  // Listening on port 0 keeps the test from clashing with a port already in use on the machine.
  std::ofstream(config) << R"({"log":{"level":"info"},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}]})";
  auto child = startProcess(pathFromUtf8(core), {"run", "-c", pathToUtf8(config), "-D", pathToUtf8(dir.path()),
                                                "--disable-color"});
  ASSERT_TRUE(child) << child.error().text;
  std::string out;
  // The message may arrive split over several reads, so the text is gathered and searched as a
  // whole. An empty read ends the loop; without that, a core that fails at its start would keep it
  // spinning.
  while (out.find("sing-box started") == std::string::npos) {
    const std::string part = child->readSome();
    if (part.empty()) break;
    out += part;
  }
  ASSERT_NE(out.find("sing-box started"), std::string::npos) << out;
  child->terminate();
  const auto code = child->wait(20s);
  // Killed before the assertion below, which leaves the test at once and would leave the core
  // running.
  if (!code) child->kill();
  ASSERT_TRUE(code) << "the core still runs:\n" << out;
  EXPECT_TRUE(*code == 0 || *code == 1) << *code;
  std::cout << "routing core asked to stop: exit status " << *code << (*code == 0 ? " (stopped on its own)\n" : " (ended)\n");
}

// A child inherits its standard handles only: an inheritable handle that another thread holds
// while the child starts (a log, a temporary file about to be renamed) stays out of it.
TEST(Process, ChildKeepsNoHandleItWasNotGiven) {
  TempDir dir;
  const fs::path file = dir.path() / "held.tmp";
  // TRUE makes the handle inheritable, the very kind a careless start would pass on to the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Delete sharing is left out, so any open copy of this handle, in whichever process, blocks the
  // rename further down.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto child = startProcess(currentExePath(), {"--sleep"});
  ASSERT_TRUE(child) << child.error().text;
  // With our own handle closed, only a copy inside the sleeping child could still make the rename
  // fail.
  CloseHandle(h);
  const fs::path moved = dir.path() / "held.json";
  EXPECT_TRUE(MoveFileExW(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
  child->kill();
  child->wait(10s);
}

// Children started on several threads at once while other threads replace files: no start
// takes another's file, so every rename succeeds (probe cores of a check start this way).
TEST(Process, ConcurrentStartsAndAtomicWrites) {
  TempDir dir;
  // Counted atomically because six threads report here; the checks wait until all are joined.
  std::atomic<int> failedStarts = 0, failedWrites = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto child = startProcess(currentExePath(), {"--nap"});
        // A wait that runs out compares unequal to 0 as well, so a hanging child counts as a
        // failed start.
        if (!child || child->wait(20s) != 0) ++failedStarts;
      }
    });
    // t is captured by value because the loop changes it while the threads run. Every writer has
    // its own target, so writers do not block one another and a failure points to a handle caught
    // by a starting child.
    threads.emplace_back([&, t] {
      const fs::path target = dir.path() / ("file" + std::to_string(t) + ".json");
      for (int i = 0; i < 100; ++i)
        if (!writeFileAtomic(target, std::to_string(i))) ++failedWrites;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failedStarts, 0);
  EXPECT_EQ(failedWrites, 0);
}

// A reader that has the target open (as the C runtime opens it: no delete sharing) makes a
// replacing rename fail for as long as it holds it; the rename waits it out.
TEST(Files, ReplacingRenameWaitsForAReader) {
  TempDir dir;
  const fs::path target = dir.path() / "core.json", twin = dir.path() / "core.json.tmp";
  std::ofstream(target) << "old";
  std::ofstream(twin) << "new";
  // Read and write sharing without delete sharing: replacing the file fails until this handle is
  // closed.
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Closes the reader from a second thread, since renameReplacing blocks this one. A rename that
  // tried only once would fail within the 200 ms.
  std::thread closer([reader] {
    std::this_thread::sleep_for(200ms);
    CloseHandle(reader);
  });
  const auto renamed = renameReplacing(twin, target);
  closer.join();
  EXPECT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(slurp(target), "new");
}

TEST(Process, ListAndNameFromTheSnapshot) {
  const std::string self = pathToUtf8(currentExePath().filename());
  // Ties the test to the name of the built executable; renaming the build target means changing
  // this line too.
  EXPECT_EQ(self, "test_platform_windows.exe");
  EXPECT_EQ(processName(currentPid()), self);
  bool found = false;
  // Id and name must match in the same entry, so another process with the same file name does not
  // count.
  for (const auto& p : listProcesses()) found |= p.PID == currentPid() && p.Name == self;
  EXPECT_TRUE(found);
  EXPECT_EQ(processName(0), "");
}

TEST(InstanceLock, NamedMutexRefusesASecondLauncher) {
  ASSERT_TRUE(acquireInstanceLock(runDir()));
  auto second = runHidden(currentExePath(), {"--lock"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exitCode, 1);
  releaseInstanceLock();
  auto after = runHidden(currentExePath(), {"--lock"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->exitCode, 0);
}

TEST(Ping, RefusesEverythingButIPv4AtOnce) {
  for (const char* address : {"::1", "localhost", "", "1.2.3"}) {
    const PingReply reply = icmpPing(address, 900ms);
    EXPECT_FALSE(reply.ok) << address;
    EXPECT_EQ(reply.ms, 0) << address;
  }
}

TEST(Ping, EchoesLoopback) {
  // The second form is IPv4 written as a mapped IPv6 address; it is accepted, unlike the plain
  // "::1" above.
  for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    const PingReply reply = icmpPing(address, 900ms);
    if (!reply.ok) GTEST_SKIP() << "no ICMP echo available to Wine here";
    // A successful reply reports at least half a millisecond even on loopback, which keeps it
    // apart from the 0 of a failed one.
    EXPECT_GE(reply.ms, 0.5) << address;
  }
}

TEST(Listener, OwnerFromTheTcpTable) {
  auto ours = Socket::listenTCP(NetAddr::ipv4(127, 0, 0, 1, 0));
  ASSERT_TRUE(ours) << ours.error().text;
  const int ourPort = ours->localAddr()->port;
  TempDir dir;
  const fs::path portFile = dir.path() / "port.txt";
  auto child = startProcess(currentExePath(), {"--listen", pathToUtf8(portFile)});
  ASSERT_TRUE(child) << child.error().text;
  // If the child writes nothing in time, the empty text becomes 0 and the next line stops the
  // test.
  const int childPort = std::atoi(waitForFile(portFile).c_str());
  ASSERT_GT(childPort, 0);
  // Wine 8 lists the listeners but gives every row the owner pid 0, so any listener counts for
  // any process there; Windows gives the real owner.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  // ourPort belongs to this process, so a yes for the child shows that owners are not told apart.
  // A Wine that does report them goes on to the real checks.
  if (wine && listensOn(child->pid(), ourPort)) {
    // Ended first, because GTEST_SKIP returns from the test and would leave the child listening.
    child->kill();
    (void)child->wait(10s);
    GTEST_SKIP() << "this Wine reports no owner pid in the TCP table";
  }
  // Each listener belongs to its own process only.
  EXPECT_TRUE(listensOn(currentPid(), ourPort));
  EXPECT_TRUE(listensOn(child->pid(), childPort));
  EXPECT_FALSE(listensOn(currentPid(), childPort));
  EXPECT_FALSE(listensOn(child->pid(), ourPort));
  child->kill();
  EXPECT_EQ(child->wait(10s), 1);
  // The closed port must not pass to another process either.
  EXPECT_FALSE(listensOn(currentPid(), childPort));
}

// The control server's owner check: the exact pair of a live connection from 127.0.0.1, never
// another loopback address and never a port alone.
TEST(Peer, OwnConnectionByItsExactPairFrom127001Only) {
  auto server = Socket::listenTCP(NetAddr::ipv4(127, 0, 0, 1, 0));
  ASSERT_TRUE(server) << server.error().text;
  const int port = server->localAddr()->port;
  // Nobody calls accept: the system completes the connection from the listen queue, and that is
  // enough for both ends to exist.
  auto client = Socket::dialTCP("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_TRUE(client) << client.error().text;
  const int clientPort = client->localAddr()->port;
  EXPECT_TRUE(peerIsOwnAccount("127.0.0.1", clientPort, port));
  EXPECT_FALSE(peerIsOwnAccount("127.0.0.2", clientPort, port)) << "another loopback address";
  // The neighbouring port stands for a connection that does not exist. Past the top it wraps to 1,
  // so 65535 gives 1 and not 65536, which is no port.
  EXPECT_FALSE(peerIsOwnAccount("127.0.0.1", clientPort, port + 1 == 65536 ? 1 : port + 1)) << "no such connection";
  EXPECT_FALSE(peerIsOwnAccount("127.0.0.1", clientPort == 65535 ? 1 : clientPort + 1, port)) << "no such connection";
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const wchar_t* name, const fs::path& value) {
    // Only the first set of a name saves the old value; a later one would save this test's own
    // value and restore that at the end.
    if (!saved_.contains(name)) saved_[name] = env(name);
    setEnv(name, value);
  }
  // An empty saved value means the variable was not set before, so it is removed rather than set
  // to an empty string.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_)
      SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : toWide(value).c_str());
  }

 private:
  std::map<std::wstring, std::string> saved_;
};

TEST(Browser, FirstCandidateByRootThenBrowser) {
  TempDir dir;
  EnvGuard envs;
  const fs::path x86 = dir.path() / "pf86", pf = dir.path() / "pf", local = dir.path() / "local";
  // All three roots point into the temporary folder, so a browser installed on the machine cannot
  // influence the result.
  envs.set(L"ProgramFiles(x86)", x86);
  envs.set(L"ProgramFiles", pf);
  envs.set(L"LOCALAPPDATA", local);
  auto place = [](const fs::path& root, std::initializer_list<const char*> parts) {
    fs::path p = root;
    for (const char* part : parts) p /= part;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "exe";
    return p;
  };
  EXPECT_EQ(findBrowser(), fs::path());
  // The browsers appear from the least preferred root to the most preferred, so each newly placed
  // one must take over from the one found before.
  const fs::path yandex = place(local, {"Yandex", "YandexBrowser", "Application", "browser.exe"});
  EXPECT_EQ(findBrowser(), yandex);
  const fs::path chrome = place(pf, {"Google", "Chrome", "Application", "chrome.exe"});
  EXPECT_EQ(findBrowser(), chrome);
  // A folder in the place of the executable does not count.
  const fs::path edgeDir = x86 / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  fs::create_directories(edgeDir);
  EXPECT_EQ(findBrowser(), chrome);
  // The folder has to go before a file of the same name can be created; it is empty, so a plain
  // remove is enough.
  fs::remove(edgeDir);
  const fs::path edge = place(x86, {"Microsoft", "Edge", "Application", "msedge.exe"});
  EXPECT_EQ(findBrowser(), edge);
  // An empty value unsets the variable. That root drops out with Edge still on disk, and Chrome is
  // next in line again.
  envs.set(L"ProgramFiles(x86)", {});
  EXPECT_EQ(findBrowser(), chrome);
}

TEST(TunRoute, NetshResultsAndExistingRoutes) {
  TempDir dir;
  // A copy of this program plays netsh.exe. Being first on PATH, it is found before the real one,
  // and no route is changed.
  fs::copy_file(currentExePath(), dir.path() / "netsh.exe");
  EnvGuard envs;
  envs.set(L"PATH", pathFromUtf8(pathToUtf8(dir.path()) + ";" + env(L"PATH")));
  envs.set(L"VESK_FAKE_ARGS", dir.path() / "args.txt");
  struct Case {
    const char* out;
    const char* code;
    std::optional<std::string> error;
  };
  // A route that exists already counts as success despite exit status 1, in English and in
  // Russian. Any other failure gives the tool's text without the surrounding blanks and line
  // breaks, or the exit status when there is no text.
  const Case cases[] = {
      {"Ok.\r\n", "0", std::nullopt},
      {"The object already exists.\r\n", "1", std::nullopt},
      {"Объект уже существует.\r\n", "1", std::nullopt},
      {"\r\n  Element not found.  \r\n\r\n", "1", "Element not found."},
      {"", "5", "exit status 5"},
  };
  for (const auto& c : cases) {
    envs.set(L"VESK_FAKE_OUT", pathFromUtf8(c.out));
    envs.set(L"VESK_FAKE_CODE", pathFromUtf8(c.code));
    auto r = addTunRoute("203.0.113.0/24", "VESK");
    // The exact command line is compared. No argument holds a blank, so none is quoted.
    EXPECT_EQ(slurp(dir.path() / "args.txt"),
              "interface ipv4 add route prefix=203.0.113.0/24 interface=VESK nexthop=0.0.0.0 store=active");
    if (c.error) {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      EXPECT_TRUE(r) << c.out << r.error().text;
    }
  }
}

TEST(Elevation, RunasStartsTheProgramWithItsParametersInTheFolder) {
  TempDir dir;
  const fs::path out = dir.path() / "elevated.txt";
  // The parameters go in as one ready string, unlike startProcess, so the caller joins them. The
  // quotes and the Cyrillic show that nothing is lost on the way.
  auto pid = runElevated(currentExePath(), joinCommandLine({"--write", pathToUtf8(out), "a \"b\"", "Привет"}),
                         dir.path());
  ASSERT_TRUE(pid) << pid.error().text;
  EXPECT_GT(*pid, 0);
  // runElevated returns only a process id and no object to wait on, so the file shows when the
  // program has run.
  EXPECT_TRUE(equalFoldAscii(waitForFile(out), pathToUtf8(dir.path()) + "|a \"b\"|Привет|")) << slurp(out);
}

TEST(PowerShell, ScriptIsOneArgumentAndFailuresAreLogged) {
  TempDir dir;
  fs::copy_file(currentExePath(), dir.path() / "powershell.exe");
  EnvGuard envs;
  envs.set(L"PATH", pathFromUtf8(pathToUtf8(dir.path()) + ";" + env(L"PATH")));
  envs.set(L"VESK_FAKE_ARGS", dir.path() / "args.txt");
  envs.set(L"LOCALAPPDATA", dir.path());
  // LOCALAPPDATA is redirected first, so the paths worked out here, and the log opened next, lie
  // in the temporary folder.
  initPaths();
  openLog("launcher.log");
  const std::string script = "$s = New-Object -ComObject WScript.Shell; $s.Run('C:\\x y\\a.exe')";

  envs.set(L"VESK_FAKE_OUT", pathFromUtf8("ignored"));
  envs.set(L"VESK_FAKE_CODE", pathFromUtf8("0"));
  EXPECT_TRUE(runPowerShell(script));
  // The script holds blanks, semicolons and single quotes, yet must come back as the one argument
  // after -Command.
  EXPECT_EQ(splitCommandLine(slurp(dir.path() / "args.txt")),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}));

  envs.set(L"VESK_FAKE_OUT", pathFromUtf8("\r\n  Write-Error: boom\r\n"));
  envs.set(L"VESK_FAKE_CODE", pathFromUtf8("1"));
  auto r = runPowerShell(script);
  ASSERT_FALSE(r);
  // The caller gets only the exit status; the tool's own words go to the log, trimmed to one line.
  EXPECT_EQ(r.error().text, "exit status 1");
  EXPECT_NE(slurp(dataDir() / "logs" / "launcher.log").find(" powershell: exit status 1: Write-Error: boom\n"),
            std::string::npos)
      << slurp(dataDir() / "logs" / "launcher.log");
}

// A value as the registry itself holds it: its type and its text (a DWORD in decimal).
struct RegRead {
  // Stays false when the key or the value is missing, or when the value does not fit the buffer of
  // readRegistry.
  bool found = false;
  DWORD type = 0;
  std::string data;
};

// Reads through the registry API and not through the tool that wrote the values, so a mistake in
// writing cannot be hidden by the same mistake in reading.
RegRead readRegistry(const std::string& subkey, const std::string& name) {
  RegRead r;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, toWide(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return r;
  std::vector<BYTE> buf(8192);
  DWORD size = static_cast<DWORD>(buf.size());
  if (RegQueryValueExW(key, toWide(name).c_str(), nullptr, &r.type, buf.data(), &size) == ERROR_SUCCESS) {
    r.found = true;
    if (r.type == REG_DWORD) {
      r.data = std::to_string(*reinterpret_cast<const DWORD*>(buf.data()));
    } else {
      // The size comes back in bytes and may include the closing zero. The text "1" takes 4 bytes,
      // which makes two characters, and the loop below drops the zero.
      std::wstring text(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      r.data = fromWide(text);
    }
  }
  RegCloseKey(key);
  return r;
}

bool registryKeyExists(const std::string& subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, toWide(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(Registry, RegExeStoresEachValueExactlyAndDeleteRemovesTheKey) {
  // The process id makes the key unique to this run. The API calls take the part below
  // HKEY_CURRENT_USER, while the functions under test take the full name with "HKCU\".
  const std::string subkey = "Software\\VESK Wine Test " + std::to_string(currentPid());
  const std::string key = "HKCU\\" + subkey;
  // Data that a command line could damage: a trailing backslash, inner quotes, Cyrillic in a name,
  // and characters that cmd.exe would expand or interpret. %LOCALAPPDATA% must be stored as
  // written, as REG_SZ.
  const std::vector<RegValue> values = {
      {"DisplayName", "REG_SZ", "Vesk Launcher"},
      {"InstallLocation", "REG_SZ", "C:\\Users\\Иван Петров\\AppData\\Local\\Programs\\VESK Launcher"},
      {"UninstallString", "REG_SZ",
       "\"C:\\Users\\Иван\\AppData\\Local\\Programs\\VESK Launcher\\VESK Launcher.exe\" --uninstall"},
      {"Папка с пробелом", "REG_SZ", "C:\\Program Files\\VESK\\"},
      {"Literal", "REG_SZ", "%LOCALAPPDATA% & echo ^x | 100%"},
      {"NoModify", "REG_DWORD", "1"},
  };
  writeRegistryValues(key, values);
  for (const auto& v : values) {
    const RegRead r = readRegistry(subkey, v.Name);
    ASSERT_TRUE(r.found) << v.Name;
    // Both branches are converted to DWORD to match the type of r.type in the comparison.
    EXPECT_EQ(r.type, v.Type == "REG_DWORD" ? DWORD(REG_DWORD) : DWORD(REG_SZ)) << v.Name;
    EXPECT_EQ(r.data, v.Data) << v.Name;
  }
  // A second write to an existing key replaces the value it names and leaves the others alone.
  writeRegistryValues(key, {{"DisplayName", "REG_SZ", "Vesk Launcher 2"}});
  EXPECT_EQ(readRegistry(subkey, "DisplayName").data, "Vesk Launcher 2");
  EXPECT_EQ(readRegistry(subkey, "NoModify").data, "1") << "other values stay";

  deleteRegistryKey(key);
  EXPECT_FALSE(registryKeyExists(subkey));
  deleteRegistryKey(key);  // already gone: nothing to report
}

// The values of the single-quoted strings in a PowerShell script, where '' stands for one quote.
std::vector<std::string> psLiterals(const std::string& script) {
  std::vector<std::string> literals;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\'') continue;
    std::string value;
    // Starts behind the opening quote; on leaving, i rests on the closing one, which the outer
    // loop then steps over. 'O''Brien' gives O'Brien as a single literal.
    for (++i; i < script.size(); ++i) {
      if (script[i] != '\'') {
        value += script[i];
      } else if (i + 1 < script.size() && script[i + 1] == '\'') {
        value += '\'';
        // Steps over the second quote of the pair, which would otherwise be taken for the end of
        // the string.
        ++i;
      } else {
        break;
      }
    }
    literals.push_back(value);
  }
  return literals;
}

// The whole literal must be equal; a path that was cut short or lost its quote does not pass, as
// it might in a plain text search.
bool hasLiteral(const std::string& script, const std::string& value) {
  const auto literals = psLiterals(script);
  return std::find(literals.begin(), literals.end(), value) != literals.end();
}

// This program as powershell.exe first on PATH: it records its arguments and working folder and
// answers with the output and exit status set by answer().
class FakePowerShell : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(currentExePath(), dir_.path() / "powershell.exe");
    envs_.set(L"PATH", pathFromUtf8(pathToUtf8(dir_.path()) + ";" + env(L"PATH")));
    envs_.set(L"VESK_FAKE_ARGS", dir_.path() / "args.txt");
    envs_.set(L"VESK_FAKE_CWD", dir_.path() / "cwd.txt");
    answer("", "0");
  }
  // The child inherits these variables when it starts, so the answer has to be set before the call
  // under test.
  void answer(const std::string& out, const char* code) {
    envs_.set(L"VESK_FAKE_OUT", pathFromUtf8(out));
    envs_.set(L"VESK_FAKE_CODE", pathFromUtf8(code));
  }
  // The script, after checking that it came as the one argument following the given options.
  std::string script(const std::vector<std::string>& options) {
    auto args = splitCommandLine(slurp(dir_.path() / "args.txt"));
    std::vector<std::string> want = options;
    want.push_back("-Command");
    EXPECT_EQ(args.size(), want.size() + 1) << slurp(dir_.path() / "args.txt");
    // EXPECT_EQ does not stop, and ASSERT macros cannot be used in a function that returns a
    // value. The early return keeps args.end() - 1 and args.back() off an empty list.
    if (args.size() != want.size() + 1) return {};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), want);
    return args.back();
  }

  TempDir dir_;
  EnvGuard envs_;
  const std::vector<std::string> runOptions_{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
  // A user name with a quote, a blank and Cyrillic.
  const fs::path install_ = pathFromUtf8("C:\\Users\\O'Brien Иван\\AppData\\Local\\Programs\\VESK Launcher");
};

TEST_F(FakePowerShell, ShortcutScriptsCarryPathsIntactAndFailuresAreErrors) {
  const Shortcut shortcut{"VESK Launcher", install_ / "VESK Launcher.exe", install_, "Vesk — RedM Roleplay"};
  ASSERT_TRUE(makeShortcuts(shortcut));
  // args.txt holds only the latest run, so the script is read before the next call overwrites it.
  std::string made = script(runOptions_);
  for (const std::string& value : {pathToUtf8(shortcut.Target), pathToUtf8(install_),
                                   std::string("VESK Launcher.lnk"), shortcut.Description})
    EXPECT_TRUE(hasLiteral(made, value)) << value << "\n" << made;
  EXPECT_NE(made.find("$link.Save()"), std::string::npos) << made;

  answer("New-Object : Cannot create COM object", "1");
  auto failed = makeShortcuts(shortcut);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "exit status 1");

  // Back to success, so that the removal below does not meet the failure set just before.
  answer("", "0");
  removeShortcuts("VESK Launcher");
  const std::string removal = script(runOptions_);
  EXPECT_TRUE(hasLiteral(removal, "VESK Launcher.lnk")) << removal;
  EXPECT_NE(removal.find("Remove-Item -LiteralPath $link"), std::string::npos) << removal;
}

TEST_F(FakePowerShell, FileDialogGivesTheChosenPathEmptyOnCancelAndAnErrorOnFailure) {
  const fs::path start = pathFromUtf8("C:\\Games\\O'Brien's RedM");
  const std::string chosen = "C:\\Games\\O'Brien's RedM\\Иван\\RedM.exe";
  struct Case {
    std::string out;
    const char* code;
    std::optional<std::string> want;
  };
  // No output with status 0 is a cancelled dialog: success with an empty path. The same silence
  // with status 1 is an error, so the status decides and not the text.
  const Case cases[] = {{chosen, "0", chosen}, {"", "0", ""}, {"", "1", std::nullopt}};
  for (const auto& c : cases) {
    answer(c.out, c.code);
    auto r = openFileDialog("Выберите RedM.exe", start, {{"RedM", "RedM.exe"}, {"Программы", "*.exe"}});
    // -STA is among the expected options because Windows file dialogs need a single-threaded
    // apartment.
    const std::string dialog =
        script({"-NoProfile", "-STA", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass"});
    // The filter pairs must be joined by "|" into one string, with name and pattern in turn.
    for (const std::string& value : {std::string("Выберите RedM.exe"), std::string("RedM|RedM.exe|Программы|*.exe"),
                                     pathToUtf8(start)})
      EXPECT_TRUE(hasLiteral(dialog, value)) << value << "\n" << dialog;
    if (c.want) {
      ASSERT_TRUE(r) << c.code << " " << r.error().text;
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r) << *r;
    }
  }
}

TEST_F(FakePowerShell, RemovalWaitsForThisProcessAndRunsOutsideTheFolders) {
  const fs::path home = dir_.path() / "O'Brien Иван";
  const fs::path install = home / "Programs" / "VESK Launcher", data = home / "VESK Launcher";
  fs::create_directories(install);
  fs::create_directories(data);
  // Started from its shortcut, the launcher runs inside the install folder.
  const fs::path before = fs::current_path();
  // A child inherits this folder unless told otherwise, and Windows does not remove a folder that
  // is some process's working folder. That is why the script has to start elsewhere.
  fs::current_path(install);
  removeAfterExit({install, data});
  // Restored right after the call, so that this process does not hold the folder when the fixture
  // deletes it.
  fs::current_path(before);

  // removeAfterExit does not wait for PowerShell, so its start shows in this file. Lower case
  // makes the prefix check below independent of how the path is spelled.
  const std::string cwd = toLowerAscii(waitForFile(dir_.path() / "cwd.txt"));
  ASSERT_FALSE(cwd.empty()) << "powershell.exe was not started";
  for (const auto& folder : {install, data})
    EXPECT_FALSE(cwd.starts_with(toLowerAscii(pathToUtf8(folder)))) << cwd;
  const std::string removal = script(runOptions_);
  // The blank after the id ends the number: without it, a search for 12 would also match 123.
  EXPECT_NE(removal.find("Wait-Process -Id " + std::to_string(currentPid()) + " "), std::string::npos) << removal;
  EXPECT_TRUE(hasLiteral(removal, pathToUtf8(install))) << removal;
  EXPECT_TRUE(hasLiteral(removal, pathToUtf8(data))) << removal;
}

// The RedM protocol handler as the game's installer writes it.
class RedMPlaces : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kHandler = L"Software\\Classes\\redm";
  void SetUp() override {
    envs_.set(L"LOCALAPPDATA", dir_.path() / "local");
    // Called after LOCALAPPDATA is redirected, so the settings these tests save do not touch the
    // user's own.
    initPaths();
    fs::create_directories(dir_.path() / "game");
    fs::create_directories(dir_.path() / "other");
    std::ofstream(game_) << "x";
    std::ofstream(other_) << "x";
  }
  void TearDown() override {
    // Removes the key with everything below it. A test that wrote no handler only gets an error
    // code here, which is ignored.
    RegDeleteTreeW(HKEY_CURRENT_USER, kHandler);
    updateSettings([](Settings& s) { s = Settings{}; });
  }
  static void handler(const std::string& command) {
    const std::wstring text = toWide(command);
    // The null name writes the key's default value, where a protocol handler keeps its command.
    // The size is in bytes and counts the closing zero.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\redm\\shell\\open\\command", nullptr, REG_SZ,
                              text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  TempDir dir_;
  EnvGuard envs_;
  const fs::path game_ = dir_.path() / "game" / "RedM.exe";
  const fs::path other_ = dir_.path() / "other" / "RedM.exe";
};

TEST_F(RedMPlaces, RegistryIsReadThroughTheApiAndOnlyAsTheLastPlace) {
  EXPECT_EQ(findRedM(), "") << "nothing anywhere";

  // The usual form of a handler: the quoted program, then "%1" for the link. Only the path must
  // remain.
  handler("\"" + pathToUtf8(game_) + "\" \"%1\"");
  EXPECT_EQ(redmFromRegistry(), pathToUtf8(game_));
  EXPECT_EQ(findRedM(), pathToUtf8(game_)) << "the registry only";

  // The setting names a folder here, and the answer is the RedM.exe inside it.
  updateSettings([&](Settings& s) { s.RedMPath = pathToUtf8(other_.parent_path()); });
  EXPECT_EQ(findRedM(), pathToUtf8(other_)) << "the setting first";

  updateSettings([](Settings& s) { s = Settings{}; });
  // This time without quotes around a path that holds blanks. The setting was cleared first, so
  // the handler is the only possible source.
  handler(pathToUtf8(dir_.path() / "gone" / "RedM.exe") + " %1");
  EXPECT_EQ(findRedM(), "") << "a handler naming a missing file";
}

// The disk search does not enter a junction or directory link (a loop, or another drive).
TEST(Scan, SkipsReparsePoints) {
  TempDir dir;
  const fs::path target = dir.path() / "target", root = dir.path() / "root";
  fs::create_directories(target);
  fs::create_directories(root);
  std::ofstream(target / "RedM.exe") << "x";
  const fs::path link = root / "link";
  // Wine 8 makes the link but does not show it as a reparse point (its attributes cannot be
  // read), so there the walk is left to Windows itself.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) || !isLinkOrReparsePoint(link))
    GTEST_SKIP() << "this Wine shows no directory link as a reparse point";
  EXPECT_FALSE(isLinkOrReparsePoint(target));
  // The link is the only way from root to RedM.exe, so finding nothing shows that it was not
  // followed.
  EXPECT_EQ(scanDir(pathToUtf8(root), 5), "");
  EXPECT_NE(scanDir(pathToUtf8(dir.path()), 5), "") << "the real folder is searched";
}

TEST(Paths, Utf8TextAndDataFolder) {
  TempDir dir;
  const std::string text = pathToUtf8(dir.path() / "Файл.txt");
  const fs::path back = pathFromUtf8(text);
  std::ofstream(back) << "x";
  // Asks the system directly for the name in UTF-16. A name spoiled in both directions alike would
  // pass the round trip below but fail here.
  EXPECT_NE(GetFileAttributesW(toWide(text).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(pathToUtf8(back), text);

  EnvGuard envs;
  envs.set(L"VESK_TEST_VALUE", pathFromUtf8("C:\\Users\\Иван"));
  EXPECT_EQ(getEnv("VESK_TEST_VALUE"), "C:\\Users\\Иван");
  EXPECT_EQ(getEnv("VESK_TEST_UNSET"), "");
  envs.set(L"LOCALAPPDATA", dir.path());
  EXPECT_EQ(dataBaseDir(), dir.path());
  // Without LOCALAPPDATA the data folder falls back to the temporary folder.
  envs.set(L"LOCALAPPDATA", {});
  EXPECT_TRUE(equalFoldAscii(pathToUtf8(dataBaseDir()), pathToUtf8(fs::temp_directory_path())))
      << pathToUtf8(dataBaseDir());
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  // Comes before the test framework: a child started for a helper mode must answer and exit, and
  // running the tests there would start further children.
  if (auto code = vesk::helperMode()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
