#pragma once
// A launcher started by a test as a player starts it: an executable (the product, a test build or
// a copy), its arguments, environment and data folder; its output kept in files; every wait with a
// deadline; killed when the test is done with it. Other programs run to their end the same way.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace vesk::test {

// What to start, and with what.
struct Launch {
  // The folder LOCALAPPDATA names for the child; its data folder is base/"VESK Launcher". A data
  // folder without a configuration cache gets the tests' one (writeTestConfig), so that no
  // launcher a test starts fetches the community's, and VESK_DEBUG is removed, so that the
  // developer's shell does not reach the child. Empty: the child keeps this process's
  // environment as it is.
  std::filesystem::path base{};
  // VESK_TEST_EXE for the test variables, VESK_SIGNED_EXE for the release key, a copy of the
  // launcher, or any other program.
  std::filesystem::path exe = VESK_EXE;
  std::vector<std::string> args{"--nowindow", "--port", "0"};
  // Applied after the above: "NAME=value" sets a variable, a bare "NAME" removes it.
  std::vector<std::string> env{};
  // Runs in the child just before exec (to enter a mount namespace, say). A child of a process
  // with threads must not allocate: system calls only.
  std::function<void()> beforeExec{};
};

class LauncherProcess {
 public:
  explicit LauncherProcess(Launch launch);
  // Kills the process when it still runs.
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path dataDir() const { return base_ / "VESK Launcher"; }
  std::filesystem::path uiFile() const { return dataDir() / "run" / "ui.json"; }
  std::string log() const;
  // What it has written so far to standard output and standard error.
  std::string out() const;
  std::string err() const;

  // Waits until ui.json names this process and takes its address and token; false after the limit.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the launcher's log holds text; false after the limit.
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Address and token known some other way (no ui.json).
  void setAddress(int port, std::string token);

  // A client of the control server that sends the token, as the page does; read limit as given.
  httplib::Client client(std::chrono::milliseconds readLimit = std::chrono::seconds(10)) const;
  // One that sends no token, for the tests of the server's guards.
  httplib::Client clientWithoutToken() const;

  // The exit status once it has ended within the limit (-1: ended by a signal).
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool alive();
  // Waits up to the limit for the end, then kills it; its exit status, -1 when it was killed.
  int stop(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

 private:
  bool reaped();

  std::filesystem::path base_;
  TempDir output_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::optional<int> status_;
  int port_ = 0;
  std::string token_;
};

struct ProgramRun {
  int status = -1;  // -1 when it was killed or ended by a signal
  std::string out, err;
};

// Runs to its end; killed (status -1) once until holds or the limit passes.
ProgramRun runToEnd(Launch launch, const std::function<bool()>& until = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs a program to its end with its own arguments (no shell), in this process's environment,
// and collects what it printed.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args);

// Copies the built launcher to `to`, creating its folder.
void copyLauncher(const std::filesystem::path& to);

}  // namespace vesk::test
