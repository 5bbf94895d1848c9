/*
 * Builds two joined network namespaces and runs commands, functions and programs in them. The
 * constructor keeps a descriptor for each namespace, and the other methods switch a fresh thread
 * or forked child with setns, so the calling thread stays where it is. The constructor sets up its
 * links through run(), so both descriptors must be open first. Programs from startInNet are
 * recorded until stop() or the destructor reaps them.
 */
#include "support/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace vesk::test {
namespace {

// The open descriptor keeps the namespace reachable for setns; close-on-exec stops started
// programs from inheriting it.
int openNs(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

// The pointers borrow from args, which must outlive the result.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

std::string TestNetwork::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) return "iproute2's ip is not installed";
  return "";
}

TestNetwork::TestNetwork() {
  // Namespaces belong to threads, so /proc/self could name the main thread's instead.
  originalNs_ = openNs("/proc/thread-self/ns/net");
  // "net" is held by a child that does nothing else; it dies with this process at the latest.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  const pid_t parent = ::getpid();
  holder_ = ::fork();
  if (holder_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal, so the changed parent id is
    // checked too.
    char ok = (::getppid() == parent && ::unshare(CLONE_NEWNET) == 0) ? 1 : 0;
    (void)::write(ready[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has its namespace; before that, its /proc entry still shows the old
  // one. A child that dies early gives end of file, hence false.
  const bool made = ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  if (holder_ < 0 || !made) throw std::runtime_error("cannot make the namespace \"net\"");
  netNs_ = openNs("/proc/" + std::to_string(holder_) + "/ns/net");
  if (::unshare(CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot make the namespace \"player\": " + std::string(std::strerror(errno)));
  playerNs_ = openNs("/proc/thread-self/ns/net");

  run({"ip", "link", "set", "lo", "up"}, true);
  run({"ip", "link", "set", "lo", "up"});
  run({"ip", "link", "add", "vp0", "type", "veth", "peer", "name", "vn0", "netns", std::to_string(holder_)}, true);
  run({"ip", "addr", "add", std::string(kPlayerAddress) + "/24", "dev", "vp0"}, true);
  run({"ip", "link", "set", "vp0", "up"}, true);
  run({"ip", "addr", "add", std::string(kGatewayAddress) + "/24", "dev", "vn0"});
  run({"ip", "link", "set", "vn0", "up"});
  run({"ip", "route", "add", "default", "via", kGatewayAddress}, true);
}

TestNetwork::~TestNetwork() {
  for (const pid_t pid : started_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The guard matters: kill with 0 or -1 would signal a whole group or nearly every process.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  // setns moves only the calling thread, so destruction belongs on the constructing thread.
  if (originalNs_ >= 0) (void)::setns(originalNs_, CLONE_NEWNET);
  for (const int fd : {originalNs_, playerNs_, netNs_})
    if (fd >= 0) ::close(fd);
}

void TestNetwork::addNetAddress(const std::string& ip) { run({"ip", "addr", "add", ip + "/32", "dev", "lo"}); }

void TestNetwork::inNet(const std::function<void()>& fn) {
  // An exception leaving the thread would terminate the program, so it is carried over and
  // rethrown after the join.
  std::exception_ptr error;
  std::thread([&] {
    try {
      if (::setns(netNs_, CLONE_NEWNET) != 0) throw std::runtime_error("setns: " + std::string(std::strerror(errno)));
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
}

void TestNetwork::run(const std::vector<std::string>& args, bool player) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  std::vector<char*> argv = argvOf(args);
  const int ns = player ? playerNs_ : netNs_;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 1);
    ::dup2(err[1], 2);
    if (::setns(ns, CLONE_NEWNET) != 0) _exit(126);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(err[1]);
  std::string output;
  char buf[512];
  // Reading to end of file comes before waitpid, since a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(joined(args) + " failed: " + output);
}

pid_t TestNetwork::startInNet(const std::vector<std::string>& args, const std::filesystem::path& logFile) {
  std::vector<char*> argv = argvOf(args);
  const std::string log = logFile.string();
  // The death signal follows the forking thread, not the whole process: a program started from
  // inside inNet's function would die with that short-lived thread.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(125);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) _exit(124);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::setns(netNs_, CLONE_NEWNET) != 0) _exit(126);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  // A failed exec is not reported here; it shows only as exit status 127.
  started_.push_back(pid);
  return pid;
}

void TestNetwork::stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  bool ended = false;
  // 40 rounds of 50 ms give the two seconds.
  for (int i = 0; i < 40 && !ended; ++i) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The pid is reaped and may be reused, so the destructor must not signal it.
  std::erase(started_, pid);
}

}  // namespace vesk::test
