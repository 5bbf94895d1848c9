#include "support/launcher/launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/json.h"

extern char** environ;

namespace vesk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// "NAME=value" in env in place of any earlier NAME; a bare "NAME" only removes it.
void setEntry(std::vector<std::string>& env, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('='));
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  if (entry.size() > name.size()) env.push_back(entry);
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

LauncherProcess::LauncherProcess(Launch launch) : base_(std::move(launch.base)) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (!base_.empty()) {
    if (!fs::exists(dataDir() / "config.cache.json")) writeTestConfig(base_);
    setEntry(env, "LOCALAPPDATA=" + base_.string());
    setEntry(env, "VESK_DEBUG");
  }
  for (const auto& e : launch.env) setEntry(env, e);
  std::vector<std::string> args{launch.exe.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  // Everything the child uses is made here: between fork and exec it only makes system calls.
  const std::vector<char*> argv = pointersTo(args), envp = pointersTo(env);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open((output_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((output_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (launch.beforeExec) launch.beforeExec();
    // The test's own sockets and files (a fake server's listener) stay with the test.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const int forkErr = errno;
  for (const int fd : {in, out, err}) ::close(fd);
  if (pid_ < 0) throw std::system_error(forkErr, std::generic_category(), "fork for " + launch.exe.string());
  // Lets a wait end the moment the process does; without one, waits poll.
  pidFd_ = ::pidfd_open(pid_, 0);
}

LauncherProcess::~LauncherProcess() {
  stop();
  if (pidFd_ >= 0) ::close(pidFd_);
}

std::string LauncherProcess::log() const { return slurp(dataDir() / "logs" / "launcher.log"); }
std::string LauncherProcess::out() const { return slurp(output_.path() / "stdout"); }
std::string LauncherProcess::err() const { return slurp(output_.path() / "stderr"); }

bool LauncherProcess::waitReady(std::chrono::milliseconds limit) {
  return waitUntil(
      [this] {
        auto doc = parseJson(slurp(uiFile()));
        if (!doc || !doc->is_object() || doc->value("pid", 0) != pid_) return false;
        setAddress(doc->value("port", 0), doc->value("token", ""));
        return port_ > 0;
      },
      limit);
}

bool LauncherProcess::waitLog(const std::string& text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
}

void LauncherProcess::setAddress(int port, std::string token) {
  port_ = port;
  token_ = std::move(token);
}

httplib::Client LauncherProcess::client(std::chrono::milliseconds readLimit) const {
  httplib::Client c = clientWithoutToken();
  c.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(readLimit));
  c.set_default_headers({{"X-Token", token_}});
  return c;
}

httplib::Client LauncherProcess::clientWithoutToken() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(10s);
  c.set_read_timeout(10s);
  return c;
}

bool LauncherProcess::reaped() {
  if (status_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return false;
  // Anything else (ECHILD) means the test has reaped it itself.
  status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

std::optional<int> LauncherProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!reaped()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    // The process id's descriptor turns readable when it ends; a negative one only sleeps.
    pollfd ended{pidFd_, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::min(left, 50ms).count()));
  }
  return status_;
}

bool LauncherProcess::alive() { return !reaped(); }

int LauncherProcess::stop(std::chrono::milliseconds limit) {
  if (!waitExit(limit)) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    status_ = -1;
  }
  return *status_;
}

ProgramRun runToEnd(Launch launch, const std::function<bool()>& until, std::chrono::milliseconds limit) {
  LauncherProcess process(std::move(launch));
  const auto deadline = Clock::now() + limit;
  while (!process.waitExit(20ms) && !(until && until()) && Clock::now() < deadline) {
  }
  ProgramRun run;
  run.status = process.stop();
  run.out = process.out();
  run.err = process.err();
  return run;
}

ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& args) {
  // Tools and the routing core answer in moments; the limit only keeps a hung one from hanging
  // the test program.
  return runToEnd({.exe = program, .args = args}, {}, 5min);
}

void copyLauncher(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(VESK_EXE, to, fs::copy_options::overwrite_existing);
}

}  // namespace vesk::test
