#include "update/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// A key under HKCU can be written without administrator rights, which suits a per-user
// installation.
constexpr const char* kUninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VESKLauncher";
constexpr const char* kShortcutName = "VESK Launcher";
constexpr const char* kInstalledName = "VESK Launcher.exe";
// The community site shown in the list of installed programs.
constexpr const char* kSiteURL = "https://vesk.example.org/";
// The first attempt does not wait, so 40 attempts contain 39 pauses of 250 ms, about 9.75 s before
// replaceFile gives up.
constexpr int kReplaceAttempts = 40;
constexpr auto kReplacePause = std::chrono::milliseconds(250);

bool hasLocalAppData() {
  const char* v = std::getenv("LOCALAPPDATA");
  return v && *v;
}

// The version is part of the name, so the first start of a new version finds no marker and makes
// the shortcuts again.
fs::path shortcutMarker() { return dataDir() / ("shortcuts." + std::string(kVersion)); }

std::string renameError(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return fmt::format("rename {} {}: {}", pathToUtf8(from), pathToUtf8(to), ec.message());
}

}  // namespace

fs::path installDir() {
  // dataBaseDir() is LOCALAPPDATA when that is set, read as UTF-16 on Windows.
  if (!hasLocalAppData()) return {};
  return dataBaseDir() / "Programs" / "VESK Launcher";
}

fs::path installExe() {
  const fs::path dir = installDir();
  // An empty folder stays an empty path; appending the name would give a relative path that points
  // into the working directory.
  return dir.empty() ? dir : dir / kInstalledName;
}

bool samePath(const fs::path& a, const fs::path& b) {
  // The text comparison needs no file on disk, so it also works for a target that does not exist
  // yet.
  if (equalFoldAscii(pathToUtf8(a.lexically_normal()), pathToUtf8(b.lexically_normal()))) return true;
  // The same file reached through a link or another spelling of a folder.
  std::error_code ec;
  // Returns false when the paths cannot be compared, for instance because one is missing, and they
  // then count as different.
  return fs::equivalent(a, b, ec);
}

// Writes the copy beside the target as "<target>.new" and renames it only when complete, so a
// partly written file never carries the target's name.
Result<> copyFile(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: не удалось открыть файл", pathToUtf8(source)));
  fs::path staged = target;
  staged += ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("open {}: не удалось создать файл", pathToUtf8(staged)));
    // This insertion sets the fail bit when it transfers no bytes, so an empty source is reported
    // as a write error.
    out << in.rdbuf();
    // Closed by hand because the last flush can fail, and the destructor would hide that from the
    // check below. The file must also be closed before it is renamed.
    out.close();
    if (!out || in.bad()) return fail(fmt::format("write {}: не удалось записать файл", pathToUtf8(staged)));
  }
  // The copy is an executable: it must stay runnable where permission bits count.
  std::error_code ec;
  fs::permissions(staged, fs::perms(0755), fs::perm_options::replace, ec);
  VESK_TRY(replaceFile(staged, target));
  return {};
}

// Moves the existing target aside and the new file into its place, starting over after a pause
// when either rename fails. Returns the path of the old file, or an empty path when there was no
// target; the old file is left for the caller or cleanupOldBinaries.
Result<fs::path> replaceFile(const fs::path& newFile, const fs::path& target) {
  std::string lastError;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReplacePause);
    std::error_code ec;
    fs::path aside;
    // symlink_status looks at the link itself, so a link whose destination is gone is moved aside
    // too.
    if (fs::exists(fs::symlink_status(target, ec))) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      // The timestamp gives each attempt its own name, such as "app.exe.1700000000000000000.old".
      // cleanupOldBinaries recognises exactly this form, so the two must change together.
      aside = target;
      aside += fmt::format(".{}.old", ns);
      if (fs::rename(target, aside, ec); ec) {
        lastError = renameError(target, aside, ec);
        continue;
      }
    }
    if (fs::rename(newFile, target, ec); !ec) return aside;
    // The message is built before the old file is put back, because that rename overwrites ec.
    lastError = renameError(newFile, target, ec);
    // Put the old file back, so that a failed replacement never leaves the target missing.
    if (!aside.empty()) fs::rename(aside, target, ec);
  }
  return fail(lastError);
}

void cleanupOldBinaries() {
  const fs::path exe = exePath();
  if (exe.empty()) return;
  // Only what replaceFile set aside for this executable or the installed one is ours; a
  // folder such as Downloads holds the user's own files of the same form.
  const std::string names[] = {pathToUtf8(exe.filename()), kInstalledName};
  // For "VESK Launcher.exe.17.old" the own name takes 17 characters, the dot and ".old" another 5,
  // which leaves the 2 digits. The length check demands at least one digit, since all_of accepts
  // an empty range, and it also keeps the index at own.size() within the name.
  auto ours = [&](std::string_view name) {
    if (!name.ends_with(".old")) return false;
    for (const std::string& own : names) {
      // "<own>.<digits>.old", the executable's name matched ignoring case as Windows does
      if (name.size() <= own.size() + 5 || name[own.size()] != '.' || !equalFoldAscii(name.substr(0, own.size()), own))
        continue;
      const std::string_view digits = name.substr(own.size() + 1, name.size() - own.size() - 5);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    return false;
  };
  std::error_code ec;
  // When the folder cannot be opened, the error code form yields an end iterator and the loop does
  // not run.
  for (const auto& entry : fs::directory_iterator(exe.parent_path(), ec)) {
    if (!ours(pathToUtf8(entry.path().filename()))) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);  // still running: retried at the next start
  }
}

// Returns true only once the installed copy has been started. Every other outcome, failures
// included, returns false, so the caller can carry on with the present executable.
bool ensureInstalled(const std::function<void()>& quitRunning) {
  if (!hasLocalAppData()) return false;
  const fs::path exe = exePath();
  std::error_code ec;
  // A file named portable.txt next to the executable turns installation off, shortcuts included.
  if (fs::exists(exe.parent_path() / "portable.txt", ec)) return false;
  const fs::path target = installExe();
  if (samePath(exe, target)) {
    ensureShortcuts(false);
    return false;
  }
  logf("install: {} -> {}", pathToUtf8(exe), pathToUtf8(target));
  // Comes before the copy so that the running instance can let go of the target; the retries in
  // replaceFile allow for one that is slow to exit.
  quitRunning();
  // The error is not checked here, because a missing folder makes copyFile fail on opening its
  // staged file.
  fs::create_directories(installDir(), ec);
  if (auto r = copyFile(exe, target); !r) {
    logf("install: ошибка копирования: {} — работаем без установки", r.error().text);
    return false;
  }
  ensureShortcuts(true);
  registerUninstall();
  ProcessOptions options;
  options.workDir = installDir();
  options.captureOutput = false;
  options.hidden = false;
  // A failed start does not undo the installation: the copied file, shortcuts and uninstall entry
  // stay.
  if (auto started = startProcess(target, {}, options); !started) {
    logf("install: не удалось запустить установленную копию: {}", started.error().text);
    return false;
  }
  return true;
}

void ensureShortcuts(bool force) {
  std::error_code ec;
  // Only the marker's existence counts; the time written into it is not read here. force makes the
  // shortcuts even when the marker is there.
  if (!force && fs::exists(shortcutMarker(), ec)) return;
  const Shortcut shortcut{kShortcutName, installExe(), installDir(), "Vesk — RedM Roleplay"};
  if (!makeShortcuts(shortcut)) return;  // no marker: the next start tries again
  (void)writeFileAtomic(shortcutMarker(), rfc3339(std::chrono::system_clock::now()));
}

void registerUninstall() {
  // The path contains a space, so the uninstall command wraps it in quotes; otherwise it could be
  // split before "--uninstall".
  const std::string exe = pathToUtf8(installExe());
  writeRegistryValues(kUninstallKey, {
                                         {"DisplayName", "REG_SZ", "Vesk Launcher"},
                                         {"DisplayVersion", "REG_SZ", std::string(kVersion)},
                                         {"Publisher", "REG_SZ", VESK_PUBLISHER},
                                         {"DisplayIcon", "REG_SZ", exe},
                                         {"InstallLocation", "REG_SZ", pathToUtf8(installDir())},
                                         {"UninstallString", "REG_SZ", "\"" + exe + "\" --uninstall"},
                                         {"URLInfoAbout", "REG_SZ", kSiteURL},
                                         {"NoModify", "REG_DWORD", "1"},
                                         {"NoRepair", "REG_DWORD", "1"},
                                     });
}

void doUninstall() {
  logf("uninstall");
  removeShortcuts(kShortcutName);
  deleteRegistryKey(kUninstallKey);
  // Without LOCALAPPDATA there is no install folder to remove, only the data directory.
  std::vector<fs::path> folders;
  if (!installDir().empty()) folders.push_back(installDir());
  folders.push_back(dataDir());
  // Left until the process has ended, because Windows does not delete the executable of a running
  // program, and this one may be running from the install folder.
  removeAfterExit(folders);
  messageBox("Vesk Launcher", "Лаунчер удалён.");
}

}  // namespace vesk
