// Linux processes: /proc, posix_spawn (fork and exec where the child must end with us), flock for
// the single instance, pkexec for elevation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fd_posix.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search_posix.h"
#include "util/logsink.h"
#include "util/strings.h"

extern char** environ;

namespace vesk {
namespace fs = std::filesystem;

std::string errnoText(int err) { return std::strerror(err); }

fs::path searchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

namespace {

// A process that has ended but is not yet reaped ("Z") or is being torn down ("X") is gone.
bool zombie(int64_t pid) {
  const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
  // The state follows the command name, which is in parentheses and may contain anything.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// The executable's file name: the full name from /proc/<pid>/exe when it agrees with the
// kernel's (15-byte) command name, else the command name. Programs under Wine therefore show
// their Windows name ("RedM.exe") rather than the Wine loader's.
std::string nameOf(int64_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::string comm = trimSpace(readFile(dir / "comm").value_or(""));
  std::error_code ec;
  std::string exe = fs::read_symlink(dir / "exe", ec).filename().string();
  if (!ec) {
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    if (!comm.empty() && exe.starts_with(comm)) return exe;
  }
  return comm;
}

// Children that nobody waits for are reaped in the background so that no zombie stays.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::mutex gLockMu;
Fd gInstanceLock;

}  // namespace

std::string processUser(int64_t pid) {
  struct stat st{};
  if (pid <= 0 || ::stat((fs::path("/proc") / std::to_string(pid)).c_str(), &st) != 0) return {};
  return std::to_string(st.st_uid);
}

fs::path processImage(int64_t pid) {
  std::error_code ec;
  auto path = pid > 0 ? fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) : fs::path();
  return ec ? fs::path() : path;
}

fs::path currentExePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

int64_t currentPid() { return ::getpid(); }

bool acquireInstanceLock(const fs::path& folder) {
  std::lock_guard lock(gLockMu);
  if (gInstanceLock) return true;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Close-on-exec: a child (the browser) must not keep the lock after the launcher is gone.
  Fd fd(::open((folder / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return true;  // runs without the lock, like a failed mutex creation
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  gInstanceLock = std::move(fd);
  return true;
}

void releaseInstanceLock() {
  std::lock_guard lock(gLockMu);
  gInstanceLock.reset();
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  Fd out;
  std::mutex mu;
  bool reaped = false;
  int exitCode = -1;

  // Reaps under the lock so that kill never hits a recycled pid.
  void reap() {
    std::lock_guard lock(mu);
    if (reaped) return;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    exitCode = r == pid ? exitCodeOf(status) : -1;
    reaped = true;
  }
};

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->reaped) {
      int status = 0;
      if (::waitpid(impl_->pid, &status, WNOHANG) == 0) reapLater(impl_->pid);
    }
  }
  delete impl_;
}

int64_t ChildProcess::pid() const { return impl_ ? impl_->pid : 0; }

std::string ChildProcess::readSome() {
  if (!impl_ || !impl_->out) return {};
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(impl_->out.get(), buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    impl_->out.reset();
    return {};
  }
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!impl_) return std::nullopt;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return impl_->exitCode;
  }
  // Wait for the exit without reaping (WNOWAIT); the reap itself happens under the lock.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (limit ? WNOHANG : 0);
    const int r = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, flags);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || info.si_pid != 0) break;  // exited (or already reaped by someone else)
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  impl_->reap();
  std::lock_guard lock(impl_->mu);
  return impl_->exitCode;
}

void ChildProcess::kill() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::terminate() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGTERM);
}

namespace {

// The child's side of a start that outlives nothing: posix_spawn cannot set a parent-death
// signal, so this start forks. Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void execWithParentDeath(const char* exe, char** argv, int outFd, const char* workDir, pid_t parent,
                                      int errFd) {
  int err = 0;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the parent was gone before the signal was set
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = outFd >= 0 ? outFd : ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
      (workDir && ::chdir(workDir) != 0)) {
    err = errno;
  } else {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    // Nothing but the standard streams survives the exec; the error pipe closes with it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(exe, argv);
    err = errno;
  }
  while (::write(errFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

Result<pid_t> forkWithParentDeath(const fs::path& exe, char** argv, int outFd, const fs::path& workDir) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errnoText(errno));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(exe.string() + ": " + errnoText(errno));
  if (pid == 0) execWithParentDeath(exe.c_str(), argv, outFd, workDir.empty() ? nullptr : workDir.c_str(), parent,
                                    errWrite.get());
  errWrite.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(errRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(exe.string() + ": " + errnoText(err));
  }
  return pid;
}

Result<pid_t> spawn(const fs::path& exe, char** argv, int outFd, const fs::path& workDir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // Files this process has open (the log, a temporary file about to be renamed) stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(exe.string() + ": " + errnoText(err));
  return pid;
}

}  // namespace

Result<ChildProcess> startProcess(const fs::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  const fs::path exe = searchPath(program.string());
  if (exe.empty()) return fail(program.string() + ": executable file not found in $PATH");

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program.string());
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd readEnd, writeEnd;
  if (options.captureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoText(errno));
    readEnd = Fd(fds[0]);
    writeEnd = Fd(fds[1]);
  }

  const int outFd = writeEnd ? writeEnd.get() : -1;
  const pid_t pid = VESK_TRY(options.endWithParent ? forkWithParentDeath(exe, argv.data(), outFd, options.workDir)
                                                  : spawn(exe, argv.data(), outFd, options.workDir));

  ChildProcess child;
  child.impl_ = new ChildProcess::Impl;
  child.impl_->pid = pid;
  child.impl_->out = std::move(readEnd);
  return child;
}

Result<RunOutput> runHidden(const fs::path& program, const std::vector<std::string>& args) {
  ChildProcess child = VESK_TRY(startProcess(program, args));
  RunOutput out;
  out.output = child.readAll();
  out.exitCode = child.wait().value_or(-1);
  return out;
}

Result<int64_t> runElevated(const fs::path& program, const std::string& params, const fs::path& folder) {
  const fs::path pkexec = searchPath("pkexec");
  if (pkexec.empty()) return fail("pkexec не найден: запуск с правами администратора недоступен");
  // pkexec runs its program in place (same pid) but from another folder; env moves it back.
  std::vector<std::string> args{"/usr/bin/env"};
  if (!folder.empty()) args.push_back("--chdir=" + folder.string());
  args.push_back(program.string());
  for (auto& a : splitCommandLine(params)) args.push_back(std::move(a));
  ProcessOptions options;
  options.captureOutput = false;
  return VESK_TRY(startProcess(pkexec, args, options)).pid();
}

bool processAlive(int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !zombie(pid);
}

std::vector<procInfo> listProcesses() {
  std::vector<procInfo> list;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int64_t pid = std::stoll(name);
    std::string exe = nameOf(pid);
    if (!exe.empty()) list.push_back({pid, std::move(exe)});
  }
  std::sort(list.begin(), list.end(), [](const procInfo& a, const procInfo& b) { return a.PID < b.PID; });
  return list;
}

void killProcess(int64_t pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::string processName(int64_t pid) {
  if (pid <= 0) return {};
  return nameOf(pid);
}

Result<> runPowerShell(const std::string&) {
  // The scripts drive Windows-only objects (shortcuts, registry); Linux has no PowerShell for them.
  const std::string err = "powershell недоступен";
  sinkf("powershell: {}: {}", err, "");
  return fail(err);
}

}  // namespace vesk
