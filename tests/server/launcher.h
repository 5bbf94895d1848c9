#pragma once
// A launcher process for the control-server tests: started with "--nowindow" in a data
// directory of its own, reached through the address and token it records in ui.json.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.h"
#include "util/json.h"

namespace vesk::test {

class Launcher {
 public:
  // base: the folder that LOCALAPPDATA names for the child; exe: the product, or VESK_TEST_EXE for
  // the test variables.
  Launcher(const std::filesystem::path& base, std::vector<std::string> args = {"--nowindow", "--port", "0"},
           std::string exe = VESK_EXE)
      : base_(base) {
    writeTestConfig(base);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("LOCALAPPDATA", base.c_str(), 1);
      unsetenv("VESK_DEBUG");
      std::vector<char*> argv{exe.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Launcher() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path dataDir() const { return base_ / "VESK Launcher"; }
  std::filesystem::path uiFile() const { return dataDir() / "run" / "ui.json"; }

  // Waits until ui.json names this process; false when it does not within 5 s.
  bool waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto doc = parseJson(slurp(uiFile())); doc && doc->is_object() && doc->value("pid", 0) == pid_) {
        port_ = doc->value("port", 0);
        token_ = doc->value("token", "");
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the launcher's log holds text; false when it does not within 5 s.
  bool waitLog(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (slurp(dataDir() / "logs" / "launcher.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(5));
    return c;
  }

  // The exit status once the process has ended within the limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path base_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int port_ = 0;
  std::string token_;
};

}  // namespace vesk::test
