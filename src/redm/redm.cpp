#include "redm/redm.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "config/config.h"
#include "config/settings.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/strings.h"
#include "util/task.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kExeName = "RedM.exe";
constexpr std::string_view kMarkerPrefix = "cl_veskLauncher";
constexpr int kScanDepth = 5;

// A quoted path holding "redm" (group 1), or an unquoted drive path (group 2); the leftmost
// match wins and, at one position, the quoted form. ECMAScript alternation and lazy
// quantifiers give exactly that leftmost-first choice.
const std::regex kCommandPattern(R"re("([^"]+redm[^"]*\.exe)"|([A-Za-z]:\\[^"]+?redm[^"]*?\.exe))re",
                                 std::regex::ECMAScript | std::regex::icase);

fs::path u8path(const std::string& text) { return pathFromUtf8(text); }

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Separators in the cleaned path: no "." or ".." parts, no doubled or trailing separator.
size_t separators(const fs::path& p) {
  fs::path clean = p.lexically_normal();
  if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
  const auto& text = clean.native();
  return static_cast<size_t>(std::count(text.begin(), text.end(), fs::path::preferred_separator));
}

bool skippedFolder(const fs::path& p) {
  const std::string name = toLowerAscii(pathToUtf8(p.filename()));
  for (const char* skip : {"windows", "$recycle.bin", "system volume information", "node_modules", "winsxs"})
    if (name == skip) return true;
  return false;
}

// Depth-first in name order, without entering links or junctions; found holds the first match.
bool walk(const fs::path& folder, size_t base, size_t limit, std::string& found) {
  if (separators(folder) - base >= limit || skippedFolder(folder)) return false;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    if (entry.is_directory(ec) && !isLinkOrReparsePoint(entry.path())) {
      if (walk(entry.path(), base, limit, found)) return true;
    } else if (equalFoldAscii(pathToUtf8(entry.path().filename()), kExeName)) {
      found = pathToUtf8(entry.path());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string findRedM() {
  // Each place is tested before the next is looked up: this runs on every state poll, and the
  // registry is the last resort.
  if (const auto setting = getSettings().RedMPath; !setting.empty()) {
    std::error_code ec;
    const fs::path set = u8path(setting);
    if (const fs::path c = fs::is_directory(set, ec) ? set / kExeName : set; isFile(c)) return pathToUtf8(c);
  }
  if (const auto local = getEnv("LOCALAPPDATA"); !local.empty()) {
    if (const fs::path c = u8path(local) / "RedM" / kExeName; isFile(c)) return pathToUtf8(c);
  }
  if (const auto registered = redmFromRegistry(); !registered.empty() && isFile(u8path(registered))) return registered;
  return {};
}

bool validRedM(const std::string& path) {
  if (path.empty() || !isFile(u8path(path))) return false;
  const std::string name = toLowerAscii(pathToUtf8(u8path(path).filename()));
  return name.starts_with("redm") && name.ends_with(".exe");
}

// std::regex recurses once for every character a repetition takes: a line of tens of kilobytes
// exhausts the stack (a thread on Windows has 1 MiB) or takes seconds. No real command comes
// near this length, and a path never spans lines.
constexpr size_t kMaxCommandLine = 1024;

std::string redmFromCommand(const std::string& command) {
  std::string_view rest = command;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::smatch m;
    if (line.size() > kMaxCommandLine || !std::regex_search(line, m, kCommandPattern)) continue;
    return trimSpace(m[1].matched && m[1].length() > 0 ? m[1].str() : m[2].str());
  }
  return {};
}

std::string redmFromRegistry() {
  // Read through the registry API, not reg.exe: no process per state poll. Linux has no registry.
  for (const char* key : {R"(HKCU\Software\Classes\redm\shell\open\command)", R"(HKCR\redm\shell\open\command)"}) {
    if (auto path = redmFromCommand(registryDefault(key)); !path.empty()) return path;
  }
  return {};
}

std::string scanForRedM() {
  if (auto found = findRedM(); !found.empty()) return found;
  std::vector<std::string> roots;
  for (const char* name : {"LOCALAPPDATA", "ProgramData", "ProgramFiles", "ProgramFiles(x86)"})
    if (auto v = getEnv(name); !v.empty()) roots.push_back(v);
  if (const auto profile = getEnv("USERPROFILE"); !profile.empty()) {
    roots.push_back(pathToUtf8(u8path(profile) / "Downloads"));
    roots.push_back(pathToUtf8(u8path(profile) / "Desktop"));
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string drive = std::string(1, letter) + ":\\";
    std::error_code ec;
    if (fs::exists(fs::status(drive, ec))) roots.push_back(drive);
  }
  std::vector<std::string> searched;
  for (const auto& root : roots) {
    if (std::find(searched.begin(), searched.end(), root) != searched.end()) continue;
    searched.push_back(root);
    if (auto found = scanDir(root, kScanDepth); !found.empty()) return found;
  }
  return {};
}

std::string scanDir(const std::string& root, int limit) {
  std::string found;
  const fs::path start = u8path(root);
  walk(start, separators(start), static_cast<size_t>(limit), found);
  return found;
}

Result<> launchRedM() {
  const auto config = cfg();
  const std::string game = findRedM();

  std::vector<std::string> args;
  const auto& list = config->RedM.Args;
  for (size_t i = 0; i < list.size();) {
    if (!config->Marker.Enabled && list[i] == "+set" && i + 2 < list.size() && list[i + 1].starts_with(kMarkerPrefix)) {
      i += 3;
      continue;
    }
    args.push_back(config->expand(list[i]));
    ++i;
  }
  if (game.empty()) return fail("RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках");

  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  logf("redm: запуск {} {}", game, joined);

  ProcessOptions options;
  options.workDir = u8path(game).parent_path();
  options.captureOutput = false;
  options.hidden = false;
  auto owned = std::make_shared<ChildProcess>(VESK_TRY(startProcess(u8path(game), args, options)));
  spawnTask("redm", [owned] { owned->wait(); });
  return {};
}

bool isGameName(std::string_view name) {
  const std::string lower = toLowerAscii(name);
  return lower.starts_with("redm") || lower == "rdr2.exe";
}

bool gameRunning() {
  for (const auto& p : listProcesses())
    if (isGameName(p.Name)) return true;
  return false;
}

}  // namespace vesk
