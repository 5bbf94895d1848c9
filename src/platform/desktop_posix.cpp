// Linux desktop integration: .desktop files for shortcuts, no registry, removal after exit
// through a small shell loop, and the zenity or kdialog file dialog.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search_posix.h"
#include "platform/userdirs.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Quotes one argument of an Exec line and escapes it for a desktop-entry string value.
std::string execArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return replaceAll(replaceAll(quoted, "\\", "\\\\"), "%", "%%");
}

// A desktop-entry string value: backslashes and line breaks escaped.
std::string entryValue(const std::string& s) {
  return replaceAll(replaceAll(replaceAll(replaceAll(s, "\\", "\\\\"), "\n", "\\n"), "\r", "\\r"), "\t", "\\t");
}

// The XDG user folder named by the variable, else the folder of that name in the home; empty
// when it does not exist.
fs::path userDir(const char* variable, const char* inHome) {
  const std::string home = env("HOME");
  std::string dir = env(variable);
  if (dir.empty() && !home.empty()) dir = home + "/" + inHome;
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return {};
  return dir;
}

// The folders that receive shortcuts: the desktop (when it exists) and the menu's applications.
std::vector<fs::path> shortcutFolders() {
  std::vector<fs::path> folders;
  const std::string home = env("HOME");
  if (auto desktop = userDir("XDG_DESKTOP_DIR", "Desktop"); !desktop.empty()) folders.push_back(desktop);
  std::string data = env("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') data = home.empty() ? "" : home + "/.local/share";
  if (!data.empty()) folders.push_back(fs::path(data) / "applications");
  return folders;
}

// Runs a program with standard error discarded, so that toolkit warnings do not mix into the
// answer. Exit status 127: the program is not installed.
Result<RunOutput> runQuiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" 2>/dev/null", program};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  return runHidden("sh", shArgs);
}

}  // namespace

fs::path userSaveDir() {
  if (auto downloads = userDir("XDG_DOWNLOAD_DIR", "Downloads"); !downloads.empty()) return downloads;
  return userDir("XDG_DESKTOP_DIR", "Desktop");
}

std::string osVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

Result<> makeShortcuts(const Shortcut& s) {
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += "Name=" + entryValue(s.Name) + "\n";
  entry += "Comment=" + entryValue(s.Description) + "\n";
  entry += "Exec=" + execArg(s.Target.string()) + "\n";
  entry += "Path=" + entryValue(s.WorkDir.string()) + "\n";
  entry += "Terminal=false\nCategories=Game;\n";
  for (const auto& folder : shortcutFolders()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Executable, so that file managers start it without asking whether it is trusted.
    VESK_TRY(writeFileAtomic(folder / (s.Name + ".desktop"), entry, fs::perms(0755)));
  }
  return {};
}

void removeShortcuts(const std::string& name) {
  for (const auto& folder : shortcutFolders()) {
    std::error_code ec;
    fs::remove(folder / (name + ".desktop"), ec);
  }
}

void writeRegistryValues(const std::string&, const std::vector<RegValue>&) {}
void deleteRegistryKey(const std::string&) {}

void removeAfterExit(const std::vector<fs::path>& folders) {
  // Waits until this process is gone or a zombie (ended, not yet reaped), then removes.
  std::vector<std::string> args{
      "-c",
      "pid=$1; shift; "
      "while [ -d /proc/$pid ] && [ \"$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -c1)\" != Z ]; "
      "do sleep 0.1; done; rm -rf -- \"$@\"",
      "sh", std::to_string(currentPid())};
  for (const auto& f : folders) args.push_back(f.string());
  ProcessOptions options;
  options.captureOutput = false;
  options.workDir = "/";
  (void)startProcess("sh", args, options);
}

Result<std::string> openFileDialog(const std::string& title, const fs::path& startDir,
                                   const std::vector<FileFilter>& filters) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return fail("нет графического сеанса");
  std::vector<std::string> zenity{"--file-selection", "--title=" + title};
  if (!startDir.empty()) zenity.push_back("--filename=" + (startDir / "").string());
  for (const auto& f : filters) zenity.push_back("--file-filter=" + f.Label + " | " + f.Pattern);
  auto run = runQuiet("zenity", zenity);
  if (run && run->exitCode == 127) {
    std::string filter;
    for (const auto& f : filters) filter += (filter.empty() ? "" : "\n") + f.Pattern + "|" + f.Label;
    run = runQuiet("kdialog", {"--title", title, "--getopenfilename", startDir.empty() ? "." : startDir.string(), filter});
    if (run && run->exitCode == 127) return fail("не найден zenity или kdialog");
  }
  RunOutput chosen = VESK_TRY(std::move(run));
  if (chosen.exitCode == 1) return std::string();  // cancelled
  if (chosen.exitCode != 0) return fail("exit status " + std::to_string(chosen.exitCode));
  return std::move(chosen.output);
}

void openURL(const std::string& url) { startDetached("xdg-open", {url}); }

void openFolder(const fs::path& path) { startDetached("xdg-open", {path.string()}); }

void messageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) return;
  if (!searchPath("zenity").empty()) {
    (void)runHidden("zenity", {"--error", "--no-markup", "--title=" + title, "--text=" + text});
  } else if (!searchPath("kdialog").empty()) {
    (void)runHidden("kdialog", {"--title", title, "--error", text});
  }
}

std::string registryDefault(const std::string&) { return {}; }

fs::path findBrowser() {
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge", "yandex-browser"}) {
    if (auto path = searchPath(name); !path.empty()) return path;
  }
  return {};
}

}  // namespace vesk
