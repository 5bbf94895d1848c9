#pragma once
// Processes: this one, the single-instance lock, other running programs, and children started
// hidden with their output captured (process_windows.cpp, process_posix.cpp, winargs.cpp;
// the shared part in process.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vesk {

// Full path of the running executable with symbolic links resolved.
std::filesystem::path currentExePath();
int64_t currentPid();

// Single instance: true when this process may run as the launcher. Linux locks "launcher.lock" in
// folder (the data folder's "run"); Windows holds a named mutex of the logon session instead.
bool acquireInstanceLock(const std::filesystem::path& folder);
// Gives up the lock (self-update, just before it starts the new version).
void releaseInstanceLock();

// One entry of the process list: the id and the executable's file name without a folder.
struct procInfo {
  int64_t PID = 0;
  std::string Name;
};

// Starts a program with administrator rights; params is one Windows command line (see
// joinCommandLine). Returns the process id.
Result<int64_t> runElevated(const std::filesystem::path& program, const std::string& params,
                            const std::filesystem::path& folder);
bool processAlive(int64_t pid);
std::vector<procInfo> listProcesses();
void killProcess(int64_t pid);
// Executable file name of a running process, empty when unknown.
std::string processName(int64_t pid);
// The account a process runs as: its numeric user id (Linux) or its user SID as text (Windows);
// empty when it cannot be read.
std::string processUser(int64_t pid);
// The full path of the executable a process runs, empty when it cannot be read.
std::filesystem::path processImage(int64_t pid);
// True while pid is alive and runs the executable of that file name (letter case ignored):
// an id recorded earlier may by now belong to an unrelated program.
bool processRuns(int64_t pid, std::string_view exeName);

Result<> runPowerShell(const std::string& script);

// A child started without a window. Both output streams go to one pipe that the caller
// may read; with captureOutput false they are discarded.
struct ProcessOptions {
  std::filesystem::path workDir;  // empty: inherit
  bool captureOutput = true;
  bool hidden = true;  // Windows: SW_HIDE and CREATE_NO_WINDOW
  // The child ends when this process ends, even when this process is killed: Windows puts it in
  // a job object that ends its processes when the last handle closes; Linux sends it SIGTERM
  // (a parent-death signal), which fires when the starting thread ends, so start such a child
  // from a thread that lives as long as the process.
  bool endWithParent = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int64_t pid() const;
  // Reads what the child wrote to stdout/stderr; empty at end of output.
  std::string readSome();
  // Reads all output until the child closes it.
  std::string readAll();
  // Waits for the exit; nullopt when the limit passes first. Exit status otherwise.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void kill();
  // Asks the child to end on its own, on which the routing core takes down the routes and rules
  // it set up (a killed one leaves its rules behind): SIGTERM on Linux; on Windows a Ctrl-Break
  // on the child's console, sent from that console, so a console program that calls this leaves
  // its own console. A Windows child that cannot be sent one (no console; Wine 8.0 sends none at
  // all) is ended as kill does.
  void terminate();

  struct Impl;

 private:
  friend Result<ChildProcess> startProcess(const std::filesystem::path&, const std::vector<std::string>&,
                                           const ProcessOptions&);
  Impl* impl_ = nullptr;
};

// Windows command lines: joins arguments so that CommandLineToArgvW gives them back unchanged
// (blanks quoted, quotes escaped, backslashes before a quote doubled), and the reverse.
std::string joinCommandLine(const std::vector<std::string>& args);
std::vector<std::string> splitCommandLine(std::string_view line);

// Programs without a folder are looked up on the search path. Arguments are passed as
// an argument vector (quoted by the Windows rules there), never through a shell. The child gets
// its three standard streams and no other handle or descriptor of this process.
Result<ChildProcess> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Runs a program hidden, waits, and returns its exit status and combined output.
struct RunOutput {
  int exitCode = -1;
  std::string output;
};
Result<RunOutput> runHidden(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts a program without waiting (no hidden start); failures are ignored.
void startDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vesk
