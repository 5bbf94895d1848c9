#pragma once
// Everything that differs between Windows and Linux lives behind this header;
// platform_windows.cpp and platform_posix.cpp implement it for their target.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vesk {

// True in the Windows build. Shared code asks it only for data that differs by platform, such
// as which release archive of the routing core the build can run.
#ifdef _WIN32
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

// One entry of the process list: the id and the executable's file name without a folder.
struct procInfo {
  int64_t PID = 0;
  std::string Name;
};

// The folder the data directory lives under: LOCALAPPDATA, else the per-user cache
// folder, else the temporary-files folder.
std::filesystem::path dataBaseDir();
// An environment variable as UTF-8 text, empty when unset. Use this rather than std::getenv,
// which gives Windows values in the ANSI code page.
std::string getEnv(const std::string& name);
// Full path of the running executable with symbolic links resolved.
std::filesystem::path currentExePath();
int64_t currentPid();

// Single instance: true when this process may run as the launcher.
bool acquireInstanceLock();
// Gives up the lock (self-update, just before it starts the new version).
void releaseInstanceLock();

// Starts a program with administrator rights; params is one Windows command line (see
// joinCommandLine). Returns the process id.
Result<int64_t> runElevated(const std::filesystem::path& program, const std::string& params,
                            const std::filesystem::path& folder);
bool processAlive(int64_t pid);
std::vector<procInfo> listProcesses();
void killProcess(int64_t pid);
// Executable file name of a running process, empty when unknown.
std::string processName(int64_t pid);

struct PingReply {
  bool ok = false;
  double ms = 0;
};
PingReply icmpPing(const std::string& address, std::chrono::milliseconds timeout);

void openURL(const std::string& url);
void openFolder(const std::filesystem::path& path);
void messageBox(const std::string& title, const std::string& text);
Result<> runPowerShell(const std::string& script);

// Desktop integration of the installed launcher: shortcuts, the entry in the list of installed
// programs, removal after exit and the file dialog (desktop_windows.cpp, desktop_posix.cpp).

// A shortcut on the user's desktop and in the start menu (Windows: "<Name>.lnk" made through
// WScript.Shell; Linux: "<Name>.desktop"). A folder the system does not report is skipped.
struct Shortcut {
  std::string Name;
  std::filesystem::path Target;
  std::filesystem::path WorkDir;
  std::string Description;
};
[[nodiscard]] Result<> makeShortcuts(const Shortcut& shortcut);
void removeShortcuts(const std::string& name);

// Values under a per-user registry key, written in order through reg.exe; failures are
// ignored. Linux has no registry: both do nothing there.
struct RegValue {
  std::string Name;
  std::string Type;  // "REG_SZ", "REG_DWORD"
  std::string Data;
};
void writeRegistryValues(const std::string& key, const std::vector<RegValue>& values);
void deleteRegistryKey(const std::string& key);

// Removes the folders with all their content once this process has ended; returns at once.
void removeAfterExit(const std::vector<std::filesystem::path>& folders);

// The desktop's open-file dialog; waits for the user. Returns what the dialog wrote (the chosen
// file's path, perhaps with a line break), empty when the user cancelled, or an error when no
// dialog could be shown.
struct FileFilter {
  std::string Label;
  std::string Pattern;  // a file name or a wildcard such as "*.exe"
};
[[nodiscard]] Result<std::string> openFileDialog(const std::string& title, const std::filesystem::path& startDir,
                                                 const std::vector<FileFilter>& filters);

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

// The app window's browser: full path of the first candidate found, or empty.
std::filesystem::path findBrowser();
// Adds a route to a prefix through the TUN interface; an existing route counts as added.
Result<> addTunRoute(const std::string& prefix, const std::string& interfaceName);

// True when the TCP listener on 127.0.0.1:port belongs to process pid: a probe core is ready only
// when the port it answers on is its own, not another program's that happens to hold it.
bool listensOn(int64_t pid, int port);
// ---- process identity, file replacement, registry and links (begin) ----

// True while pid is alive and runs the executable of that file name (letter case ignored):
// an id recorded earlier may by now belong to an unrelated program.
bool processRuns(int64_t pid, std::string_view exeName);

// Renames from over to. On Windows a replacing rename fails while a reader has the target
// open, even with delete sharing, so it is retried for about a second before it fails.
[[nodiscard]] Result<> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The default value of a registry key given as "HKCU\..." or "HKCR\...", read through the
// registry API; empty when the key or value is missing, and always on Linux.
std::string registryDefault(const std::string& key);

// A symbolic link, junction or other reparse point: the disk search never enters one.
bool isLinkOrReparsePoint(const std::filesystem::path& path);

// ---- process identity, file replacement, registry and links (end) ----

}  // namespace vesk

namespace vesk {
// Paths from and to UTF-8 text. Never hand a std::string to std::filesystem::path directly:
// on Windows that reads it in the ANSI code page and mangles every non-Latin folder name
// (a Russian user name in LOCALAPPDATA, for one).
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// UTF-16 only at Windows API calls; UTF-8 everywhere else.
std::wstring toWide(const std::string& utf8);
std::string fromWide(const std::wstring& utf16);
#endif
}  // namespace vesk
