#pragma once
// Test helpers: copies of the launcher executable started from folders and with an environment
// of the test's choosing (installation, self-update and lifetime tests).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// Copies the built launcher to `to`, creating its folder.
inline void copyLauncher(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(VESK_EXE, to, std::filesystem::copy_options::overwrite_existing);
}

// Starts a program. Environment entries "NAME=value" are set, a bare "NAME" is removed.
// Standard output is discarded; standard error goes to errFile.
inline pid_t startWithEnv(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::filesystem::path& errFile) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& e : env) {
    if (auto eq = e.find('='); eq == std::string::npos) {
      unsetenv(e.c_str());
    } else {
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  if (FILE* f = std::fopen(errFile.c_str(), "w")) dup2(fileno(f), 2);
  if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// The exit status, or -1 when the process had to be killed after the limit.
inline int waitOrKill(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace vesk::test
