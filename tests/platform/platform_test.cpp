#include "platform/system.h"
#include "platform/process.h"
#include "platform/desktop.h"
#include "platform/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "support/testenv.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ScopedEnv;
using test::TempDir;

// The temporary stream is destroyed at the end of its statement, so the file is closed before
// anyone runs it; Linux refuses to execute a file that is still open for writing.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A missing file gives an empty string, not an error; waitForFile relies on that while the file
// does not exist yet.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until the file has content, at most a few seconds.
std::string waitForFile(const fs::path& path) {
  // 250 rounds of 20 ms make 5 s. The first non-empty read is returned, so a writer should put its
  // text down in one go; after the limit the result is empty.
  for (int i = 0; i < 250; ++i) {
    if (std::string text = slurp(path); !text.empty()) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Gives the process the same 5 s to disappear; false means it was still alive at the end.
bool waitGone(int64_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CommandLine, QuotesByTheRulesCommandLineToArgvReverses) {
  struct Case {
    std::string arg, quoted;
  };
  // Backslashes are doubled only in front of a quote. In the row with x, two backslashes and a
  // quote, the two become four and a fifth escapes the quote. A folder path with a space and a
  // final backslash gets that one doubled too, or it would escape the closing quote. A quote alone
  // does not put the argument in quotes; a space, a tab or an empty argument does.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"C:\\dir\\file.exe", "C:\\dir\\file.exe"},
      {"C:\\Program Files\\VESK\\", "\"C:\\Program Files\\VESK\\\\\""},
      {"x\\\\\"y", "x\\\\\\\\\\\"y"},
      {"say \"hi\" \\\"", "\"say \\\"hi\\\" \\\\\\\"\""},
      {"Путь с пробелом", "\"Путь с пробелом\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinCommandLine({c.arg}), c.quoted) << c.arg;
    EXPECT_EQ(splitCommandLine(c.quoted), std::vector<std::string>{c.arg}) << c.quoted;
  }
  // Joined together, the empty argument and the one ending in a backslash must not swallow their
  // neighbours.
  const std::vector<std::string> all{"--core", "--bin", "C:\\Users\\Иван Петров\\sing-box.exe", "", "a\\", "\"q\""};
  EXPECT_EQ(splitCommandLine(joinCommandLine(all)), all);
}

TEST(CommandLine, SplitsTheWayWindowsParsesArguments) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // Three backslashes before a quote give one backslash and a literal quote; two give one
  // backslash, and the quote then opens or closes. A doubled quote inside quotes is a literal one,
  // quotes in mid-word do not split the word, and a missing closing quote lets the argument run to
  // the end of the line.
  const Case cases[] = {
      {"  a   b\t c ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"ab\"c d\"e", {"abc de"}},
      {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},
      {"\"unterminated arg", {"unterminated arg"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

TEST(Process, RunHiddenCollectsBothStreamsAndTheExitCode) {
  // Each text is searched for on its own, because the order in which the two streams arrive in the
  // output is not fixed.
  auto run = runHidden("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_NE(run->output.find("out\n"), std::string::npos);
  EXPECT_NE(run->output.find("err\n"), std::string::npos);
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // printf repeats its format for each argument, so the bars mark where one ends. An unexpanded
  // $HOME shows that no shell touched the text.
  auto run = runHidden("printf", {"%s|", "a b", "$HOME", "'q'", "; rm -rf x", "Привет"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "a b|$HOME|'q'|; rm -rf x|Привет|");
}

TEST(Process, StartsInTheGivenFolderAndFailsForMissingPrograms) {
  TempDir dir;
  ProcessOptions options;
  options.workDir = dir.path();
  auto child = startProcess("pwd", {}, options);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->readAll(), dir.path().string() + "\n");
  EXPECT_EQ(child->wait(), 0);

  // A bare name that PATH does not have and a full path to nothing must both fail at the start,
  // not later as an exit code.
  EXPECT_FALSE(startProcess("vesk-no-such-program", {}));
  EXPECT_FALSE(startProcess(dir.path() / "missing", {}));
  EXPECT_FALSE(runHidden("vesk-no-such-program", {}));
}

TEST(Process, WaitWithALimitThenKill) {
  auto child = startProcess("sleep", {"30"});
  ASSERT_TRUE(child) << child.error().text;
  const int64_t pid = child->pid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(processAlive(pid));
  // An empty result means the limit passed with the child still running; it does not end the
  // child.
  EXPECT_EQ(child->wait(50ms), std::nullopt);
  child->kill();
  // Killed but not yet reaped: a zombie already counts as gone.
  EXPECT_TRUE(waitGone(pid));
  // A child ended by a signal has no exit code and reads as -1. The second wait must repeat that
  // result, although the process has already been reaped.
  EXPECT_EQ(child->wait(5s), -1);
  EXPECT_EQ(child->wait(), -1);
  child->kill();  // after the exit: nothing to do, nothing hit
}

TEST(Process, ReadSomeStreamsOutputUntilTheEnd) {
  auto child = startProcess("sh", {"-c", "echo one; sleep 0.2; echo two"});
  ASSERT_TRUE(child);
  std::string all;
  // An empty part means the end of the output. During the 0.2 s pause readSome therefore has to
  // block, or the loop would stop after the first line.
  for (std::string part = child->readSome(); !part.empty(); part = child->readSome()) all += part;
  EXPECT_EQ(all, "one\ntwo\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Process, DiscardedOutputAndMovedHandles) {
  ProcessOptions options;
  options.captureOutput = false;
  auto child = startProcess("sh", {"-c", "echo hidden; exit 4"}, options);
  ASSERT_TRUE(child);
  // The move hands over the process: the old handle reads pid 0, and only the new one can still
  // deliver exit code 4. With capturing off, readAll has nothing to return.
  ChildProcess moved = std::move(*child);
  EXPECT_EQ(child->pid(), 0);
  EXPECT_EQ(moved.readAll(), "");
  EXPECT_EQ(moved.wait(), 4);
}

TEST(Process, AliveListKillAndName) {
  // To the POSIX kill call, zero and negative numbers mean process groups, which may well exist,
  // so they must be turned away before they are taken for a live process.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_TRUE(processAlive(currentPid()));

  const std::string self = currentExePath().filename().string();
  EXPECT_EQ(processName(currentPid()), self);
  bool found = false;
  for (const auto& p : listProcesses()) found |= p.PID == currentPid() && p.Name == self;
  EXPECT_TRUE(found);

  // Longer than the kernel's 15-byte command name: the full executable name is reported.
  TempDir dir;
  // The name has 28 characters, and the kernel's short form would stop at "vesk-long-proce". The
  // copy of sleep makes a real program run under it.
  const fs::path longName = dir.path() / "vesk-long-process-name-sleep";
  fs::copy_file("/bin/sleep", longName);
  auto child = startProcess(longName, {"30"});
  ASSERT_TRUE(child);
  // Until the child has executed the program, /proc still shows the test binary.
  for (int i = 0; i < 500 && processName(child->pid()) != "vesk-long-process-name-sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(processName(child->pid()), "vesk-long-process-name-sleep");
  // Kills by id alone; the handle is still needed afterwards to reap the child and report -1.
  killProcess(child->pid());
  EXPECT_EQ(child->wait(5s), -1);
  EXPECT_FALSE(processAlive(child->pid()));
  EXPECT_EQ(processName(0), "");
}

// The descriptors a child holds, as the targets of /proc/<pid>/fd.
std::vector<std::string> openFiles(int64_t pid) {
  std::vector<std::string> files;
  // With an error code the iterator starts at its end when the folder cannot be opened, so a
  // process that is already gone gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec))
    files.push_back(fs::read_symlink(fd.path(), ec).string());
  return files;
}

// A descriptor that is open without close-on-exec while a child starts (a file another thread
// is writing) stays out of the child, whichever way it is started.
TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  TempDir dir;
  const fs::path held = dir.path() / "held.tmp";
  // Opened without O_CLOEXEC, because with it the kernel would close the descriptor by itself and
  // the test would prove nothing about startProcess.
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  for (const bool endWithParent : {false, true}) {
    ProcessOptions options;
    options.endWithParent = endWithParent;
    auto child = startProcess("sleep", {"30"}, options);
    ASSERT_TRUE(child);
    // The kernel names the new program before it closes the close-on-exec descriptors, so the
    // list is read until it settles; a descriptor that leaks never leaves it.
    std::vector<std::string> files;
    // Up to 500 rounds of 10 ms, 5 s in all. Until the child runs as sleep its list counts as
    // empty, so the descriptors of the state before the exec are not judged.
    for (int i = 0; i < 500; ++i) {
      files = processName(child->pid()) == "sleep" ? openFiles(child->pid()) : std::vector<std::string>{};
      if (files.size() == 3) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(files.size(), 3u) << endWithParent;
    // The count alone could be right with a standard stream missing and the held file in its
    // place.
    EXPECT_EQ(std::count(files.begin(), files.end(), held.string()), 0) << endWithParent;
    child->kill();
    child->wait();
  }
  ::close(fd);
}

// A child that must not outlive its starter: it ends with the thread that started it (on core
// mode's main thread, that is with core mode); an ordinary child stays. Start failures are errors.
TEST(Process, EndWithParentFollowsTheStartingThread) {
  // Zero stands for not started: if either start fails, the thread returns early and the check
  // after the join stops the test.
  int64_t owned = 0, ordinary = 0;
  std::thread starter([&] {
    ProcessOptions options;
    options.captureOutput = false;
    auto plain = startProcess("sleep", {"30"}, options);
    options.endWithParent = true;
    auto tied = startProcess("sleep", {"30"}, options);
    if (!plain || !tied) return;
    ordinary = plain->pid();
    owned = tied->pid();
  });  // the handles go without ending either child
  // The join makes both ids readable without a race, and the end of the thread is the very event
  // that must end the tied child.
  starter.join();
  ASSERT_GT(owned, 0);
  // Waiting for the tied child first also gives the ordinary one time to end wrongly before it is
  // checked.
  EXPECT_TRUE(waitGone(owned));
  EXPECT_TRUE(processAlive(ordinary));
  // Its handle went with the thread, so the id is the only way left to stop it.
  killProcess(ordinary);

  ProcessOptions options;
  options.endWithParent = true;
  TempDir dir;
  const fs::path notExecutable = dir.path() / "script";
  // The file does have its execute permission; what is missing is the interpreter named in its
  // first line. The start therefore fails only when the system tries to execute it, and that error
  // must still reach the caller.
  std::ofstream(notExecutable) << "#!/no/such/interpreter\n";
  fs::permissions(notExecutable, fs::perms::owner_all);
  const auto failed = startProcess(notExecutable, {}, options);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("No such file"), std::string::npos) << failed.error().text;
}

// An id counts only while it runs the named program: after a reuse it names another one.
TEST(Process, RunsComparesTheExecutableNameIgnoringCase) {
  auto child = startProcess("sleep", {"30"});
  ASSERT_TRUE(child);
  // A fresh child may still carry the name of the test binary, so the table waits until it shows
  // as sleep.
  for (int i = 0; i < 500 && processName(child->pid()) != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  // An empty name matches nothing, not even a live process, and 999999999 is above the highest id
  // Linux hands out.
  const struct {
    int64_t pid;
    const char* name;
    bool runs;
  } cases[] = {
      {child->pid(), "sleep", true}, {child->pid(), "SLEEP", true}, {child->pid(), "sing-box", false},
      {child->pid(), "", false},     {0, "sleep", false},           {999999999, "sleep", false},
  };
  for (const auto& c : cases) EXPECT_EQ(processRuns(c.pid, c.name), c.runs) << c.pid << " " << c.name;
  child->kill();
  child->wait();
  EXPECT_FALSE(processRuns(child->pid(), "sleep")) << "ended";
}

TEST(InstanceLock, SecondHolderIsRefusedAndChildrenDoNotKeepIt) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  initPaths();
  const fs::path lockFile = runDir() / "launcher.lock";
  ASSERT_TRUE(acquireInstanceLock(runDir()));
  auto probe = [&] { return runHidden("flock", {"-n", lockFile.string(), "true"})->exitCode; };
  EXPECT_NE(probe(), 0);
  // A child started while the lock is held must not hold it once the launcher lets go.
  auto child = startProcess("sleep", {"30"});
  ASSERT_TRUE(child);
  releaseInstanceLock();
  EXPECT_EQ(probe(), 0);
  child->kill();
  child->wait();

  // Another process holds the lock (one process: the shell becomes sleep with the fd open).
  auto holder = startProcess("sh", {"-c", "exec 9>\"$0\"; flock -n 9; echo locked; exec sleep 30", lockFile.string()});
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->readSome(), "locked\n");
  EXPECT_FALSE(acquireInstanceLock(runDir()));
  holder->kill();
  holder->wait();
  EXPECT_TRUE(acquireInstanceLock(runDir()));
  releaseInstanceLock();
}

TEST(DataDir, FollowsLocalAppDataThenTheCacheFolderThenTemp) {
  {
    ScopedEnv local("LOCALAPPDATA", "/srv/local");
    ScopedEnv xdg("XDG_CACHE_HOME", "/srv/xdg");
    EXPECT_EQ(dataBaseDir(), fs::path("/srv/local"));
  }
  // An empty value counts as unset, which lets the search move on to the cache folder.
  ScopedEnv local("LOCALAPPDATA", "");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/srv/xdg");
    EXPECT_EQ(dataBaseDir(), fs::path("/srv/xdg"));
  }
  // A relative cache folder is passed over, so the answer comes from HOME with .cache added;
  // without HOME the temporary folder is what remains.
  ScopedEnv xdg("XDG_CACHE_HOME", "relative/xdg");
  {
    ScopedEnv home("HOME", "/home/player");
    EXPECT_EQ(dataBaseDir(), fs::path("/home/player/.cache"));
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(dataBaseDir(), fs::temp_directory_path());
}

// A TCP socket of this process bound to 127.0.0.1 on a port the system chooses; listening or not.
class LoopbackSocket {
 public:
  // The port stays zero in the address, so bind picks a free one and getsockname reads it back.
  // The chain stops at the first call that fails, which keeps errno for the message. A constructor
  // cannot use the ASSERT macros, so the failure is recorded and the test goes on.
  explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd_, 4) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { close(); }
  // Setting -1 makes a second call harmless: the destructor runs after an explicit close, when the
  // number may already belong to another descriptor.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Listener, BelongsOnlyToTheProcessThatListens) {
  LoopbackSocket listener(true);
  LoopbackSocket boundOnly(false);
  LoopbackSocket closed(true);
  // Its port had a listener a moment ago, so the "closed" row checks that the answer reflects the
  // present state.
  closed.close();
  auto other = startProcess("sleep", {"30"});
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    int64_t pid;
    int port;
    bool want;
  };
  // The rows break one condition at a time: the right port with another process or none, then the
  // right process with a socket that does not listen or no longer exists.
  const Case cases[] = {
      {"our listener", currentPid(), listener.port(), true},
      {"our listener asked for another process", other->pid(), listener.port(), false},
      {"bound but not listening", currentPid(), boundOnly.port(), false},
      {"closed", currentPid(), closed.port(), false},
      {"no process", 0, listener.port(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(listensOn(c.pid, c.port), c.want) << c.name;
  other->kill();
  (void)other->wait(5s);
}

TEST(Ping, RefusesEverythingButIPv4AtOnce) {
  for (const char* address : {"::1", "2001:db8::1", "localhost", "", "1.2.3", "01.2.3.4"}) {
    const auto start = std::chrono::steady_clock::now();
    // Far below the limit: refused, not timed out.
    const PingReply reply = icmpPing(address, 10s);
    EXPECT_FALSE(reply.ok) << address;
    EXPECT_EQ(reply.ms, 0) << address;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << address;
  }
}

TEST(Ping, EchoesLoopbackAlsoInTheMappedForm) {
  for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    const PingReply reply = icmpPing(address, 900ms);
    // Only a user other than root may skip, since the system can deny such a user the socket; for
    // root a missing answer is a real failure.
    if (!reply.ok && ::geteuid() != 0) GTEST_SKIP() << "no ICMP socket allowed for this user";
    EXPECT_TRUE(reply.ok) << address;
    // Whole milliseconds; an answer under one millisecond reads 0.5.
    EXPECT_GE(reply.ms, 0.5) << address;
    EXPECT_EQ(reply.ms == 0.5 || reply.ms == static_cast<int>(reply.ms), true) << reply.ms;
  }
}

// Programs found on PATH are replaced by scripts in a fresh folder.
class FakePath : public ::testing::Test {
 protected:
  // The temporary folder comes first, so a script there hides the real program of that name, while
  // the system folders still supply the tools the tests need. The variable is declared after the
  // folder and so is destroyed before it.
  void SetUp() override {
    env_.emplace("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }
  fs::path fake(const std::string& name, const std::string& body) {
    writeScript(dir_.path() / name, body);
    return dir_.path() / name;
  }
  TempDir dir_;
  std::optional<ScopedEnv> env_;
};

TEST_F(FakePath, TunRouteTreatsAnExistingRouteAsAdded) {
  const fs::path args = dir_.path() / "args";
  struct Case {
    std::string script;
    std::optional<std::string> error;
  };
  // A route that already exists is success despite exit code 2. Other failures carry the program's
  // error text without the surrounding blanks, and a silent one is described by its code, as in
  // "exit status 1".
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"echo 'RTNETLINK answers: File exists' >&2; exit 2", std::nullopt},
      {"echo '  Error: Nexthop device is not up.  ' >&2; echo; exit 2", "Error: Nexthop device is not up."},
      {"exit 1", "exit status 1"},
  };
  for (const auto& c : cases) {
    // The arguments are recorded before the case's own commands, because each of those ends in an
    // exit.
    fake("ip", "echo \"$@\" > '" + args.string() + "'\n" + c.script);
    auto r = addTunRoute("203.0.113.0/24", "VESK");
    EXPECT_EQ(slurp(args), "route add 203.0.113.0/24 dev VESK\n");
    if (c.error) {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      EXPECT_TRUE(r) << c.script << ": " << r.error().text;
    }
  }
}

TEST_F(FakePath, BrowserSearchFollowsTheCandidateOrder) {
  // PATH is narrowed to the temporary folder alone, or a browser installed on the machine would be
  // found.
  ScopedEnv path("PATH", dir_.path().string());
  EXPECT_EQ(findBrowser(), fs::path());
  fake("yandex-browser", "exit 0");
  EXPECT_EQ(findBrowser(), dir_.path() / "yandex-browser");
  // Both browsers now exist and the answer changes, so the order of candidates decides, not the
  // order in which they appeared.
  fake("google-chrome", "exit 0");
  EXPECT_EQ(findBrowser(), dir_.path() / "google-chrome");
  fs::create_directory(dir_.path() / "chromium");  // a folder is no browser
  EXPECT_EQ(findBrowser(), dir_.path() / "google-chrome");
}

TEST_F(FakePath, OpenURLHandsTheAddressOverAsOneArgument) {
  const fs::path out = dir_.path() / "opened";
  // One bar follows each argument, so an address split at its space would show an extra bar in the
  // file.
  fake("xdg-open", "printf '%s|' \"$@\" > '" + out.string() + "'");
  openURL("http://127.0.0.1:8080/?t=a b&c='d'");
  EXPECT_EQ(waitForFile(out), "http://127.0.0.1:8080/?t=a b&c='d'|");
  // Without this the second wait would return at once with the text of the first call.
  fs::remove(out);
  openFolder(dir_.path() / "Папка с файлами");
  EXPECT_EQ(waitForFile(out), (dir_.path() / "Папка с файлами").string() + "|");
}

TEST_F(FakePath, ElevatedStartRunsInTheFolderWithTheSplitParameters) {
  {
    // No pkexec can be found on this PATH, so the start must fail although /bin/sh itself exists.
    ScopedEnv path("PATH", dir_.path().string());
    auto r = runElevated("/bin/sh", "-c true", dir_.path());
    ASSERT_FALSE(r);
  }
  fake("pkexec", "exec \"$@\"");
  const fs::path work = dir_.path() / "work dir";
  fs::create_directory(work);
  // The parameters travel as one string and are split again on the way. The shell takes the
  // argument after its script as $0, so a "b" must come back with its space and quotes, and the
  // relative name "out" lands in the work folder only if the program was started there.
  auto pid = runElevated("/bin/sh", joinCommandLine({"-c", "printf '%s|' \"$(pwd)\" \"$0\" > out", "a \"b\""}), work);
  ASSERT_TRUE(pid) << pid.error().text;
  EXPECT_GT(*pid, 0);
  EXPECT_EQ(waitForFile(work / "out"), work.string() + "|a \"b\"|");
}

TEST(PowerShell, IsUnavailableOnLinux) {
  auto r = runPowerShell("Write-Output 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "powershell недоступен");
}

}  // namespace
}  // namespace vesk
