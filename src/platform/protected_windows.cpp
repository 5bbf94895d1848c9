// The protected folder under ProgramData and reads that refuse reparse points (Windows).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/protected.h"
#include "platform/system.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> gTestBase{false};

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

std::string lastError() { return fmt::format("системная ошибка {}", GetLastError()); }

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// A folder opened as itself, never through a reparse point at its last element.
Handle openFolder(const fs::path& folder, DWORD access) {
  return Handle(CreateFileW(folder.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool isReparsePoint(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return !GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Lets an administrator take ownership of, and reset, a folder that another account made.
void enablePrivilege(const wchar_t* name) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  const Handle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
    AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

// SYSTEM and Administrators full control, then the reader; protected from inheritance.
std::wstring folderSddl(const std::string& reader) {
  return toWide("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;" + reader + ")");
}

// Owner and access list of a descriptor as SDDL text, in the form the system writes.
std::wstring sddlOf(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return {};
  const std::unique_ptr<void, LocalFreer> owned(text);
  return text;
}

// The folder's owner and access list, for comparison. The system may mark a list given at creation
// as auto-inherited when the folder above is ("D:PAI"): that mark says nothing about who made it.
std::wstring currentSddl(HANDLE h) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  const std::unique_ptr<void, LocalFreer> owned(sd);
  SetSecurityDescriptorControl(sd, SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ, 0);
  return sddlOf(sd);
}

// The canonical form of an SDDL text, as the system writes it back.
std::wstring canonicalSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return {};
  const std::unique_ptr<void, LocalFreer> owned(sd);
  return sddlOf(sd);
}

// Deletes what a folder holds, a link or junction as itself, never what it points at.
Result<> emptyFolder(const fs::path& folder) {
  WIN32_FIND_DATAW entry{};
  const HANDLE found = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                        nullptr, 0);
  // Every folder lists "." at least: a folder that cannot be listed cannot be emptied either.
  if (found == INVALID_HANDLE_VALUE) return fail(fmt::format("папка ядра {}: {}", pathToUtf8(folder), lastError()));
  Result<> result;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const fs::path path = folder / name;
    const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if (auto inner = emptyFolder(path); !inner) result = inner;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())))
      result = fail(fmt::format("папка ядра: не удалось удалить {}: {}", pathToUtf8(path), lastError()));
  } while (FindNextFileW(found, &entry));
  FindClose(found);
  return result;
}

// Creates the folder with exactly the given owner and access list, or checks an existing one.
// Another owner or access list means someone else made it: it is taken over where it is (owner
// and list reset, which works while others hold it open, unlike a move), and when empty is set,
// whatever it holds is deleted. A link or junction in its place is removed as itself and a fresh
// folder made.
Result<> ensureFolder(const fs::path& folder, const std::wstring& sddl, bool empty) {
  const std::string shown = pathToUtf8(folder);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail("папка ядра: " + lastError());
  const std::unique_ptr<void, LocalFreer> owned(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (CreateDirectoryW(folder.c_str(), &sa)) return {};  // made just now, with the descriptor given here
  if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(fmt::format("папка ядра {}: {}", shown, lastError()));
  // Owner and access list only: neither conflicts with how anyone else holds the folder open.
  Handle h = openFolder(folder, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  if (!h) return fail(fmt::format("папка ядра {}: {}", shown, lastError()));
  if (isReparsePoint(h.get())) {
    h.reset();
    if (!RemoveDirectoryW(folder.c_str()) && !DeleteFileW(folder.c_str()))
      return fail(fmt::format("папка ядра {} — ссылка, и её не удалось убрать: {}", shown, lastError()));
    if (!CreateDirectoryW(folder.c_str(), &sa)) return fail(fmt::format("папка ядра {}: {}", shown, lastError()));
    return {};
  }
  if (currentSddl(h.get()) == canonicalSddl(sddl)) return {};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return fail("папка ядра: " + lastError());
  if (const DWORD r = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                          PROTECTED_DACL_SECURITY_INFORMATION,
                                      owner, nullptr, dacl, nullptr);
      r != ERROR_SUCCESS)
    return fail(fmt::format("папка ядра {} занята чужой папкой: системная ошибка {}", shown, r));
  if (empty) VESK_TRY(emptyFolder(folder));
  return {};
}

}  // namespace

bool runningElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

std::string playerAccount(int64_t parentPid) {
  if (parentPid <= 0) return processUser(currentPid());
  // The id names whose folder core mode uses: it counts only for a process of this very
  // executable (a launcher), never for any program someone names. Empty refuses the folder.
  const fs::path image = processImage(parentPid);
  if (image.empty() || !equalFoldAscii(pathToUtf8(image), pathToUtf8(currentExePath()))) return {};
  return processUser(parentPid);
}

fs::path protectedBase() {
  // Two levels, as under ProgramData: the upper one is checked and taken over like the base, and
  // that must never be the data directory's base itself.
  if (gTestBase) return dataBaseDir() / "VESK Launcher protected" / "core";
  // The system's folder, not the environment, which the player sets.
  wchar_t programData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, programData))) return {};
  return fs::path(programData) / "VESK Launcher" / "core";
}

void useTestProtectedBase() { gTestBase = true; }

Result<fs::path> prepareProtectedFolder(const std::string& account) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(toWide(account).c_str(), &sid))
    return fail(fmt::format("неверная учётная запись игрока: \"{}\"", account));
  LocalFree(sid);
  enablePrivilege(SE_TAKE_OWNERSHIP_NAME);
  enablePrivilege(SE_RESTORE_NAME);
  const fs::path base = protectedBase();
  if (base.empty() || !base.has_parent_path()) return fail("папка ядра: нет папки ProgramData");
  // Any account may create folders in ProgramData, so every folder of ours is checked: the base
  // ones readable by all users, the player's own by that player only.
  const fs::path top = base.parent_path();
  std::error_code ec;
  fs::create_directories(top.parent_path(), ec);
  const std::wstring shared = folderSddl("BU");
  // A shared level keeps what it holds: each player's folder in it is checked in its turn. The
  // player's own may hold links planted before it was taken over.
  for (const fs::path& folder : {top, base})
    VESK_TRY(ensureFolder(folder, shared, false));
  const fs::path own = base / pathFromUtf8(account);
  VESK_TRY(ensureFolder(own, folderSddl(account), true));
  return own;
}

Result<std::string> readPlayerFile(const fs::path& dataFolder, const fs::path& file, size_t limit,
                                   const std::string&) {
  const fs::path path = file.lexically_normal();
  const std::string shown = pathToUtf8(path);
  const fs::path inside = path.lexically_relative(dataFolder.lexically_normal());
  if (!path.is_absolute() || !dataFolder.is_absolute() || inside.empty() || *inside.begin() == ".." ||
      inside == "." || !plainName(pathToUtf8(inside.filename())))
    return fail(fmt::format("{} — не в папке данных игрока", shown));
  // Every folder from the data folder down, each as itself.
  for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
    const Handle dir = openFolder(folder, FILE_READ_ATTRIBUTES);
    if (!dir || isReparsePoint(dir.get())) return fail(fmt::format("{} — ссылка или недоступна, не читаем", pathToUtf8(folder)));
    if (folder == dataFolder.lexically_normal() || folder == folder.parent_path()) break;
  }
  const Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(fmt::format("не удалось открыть {}: {}", shown, lastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(fmt::format("{} — ссылка, такой файл не читаем", shown));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h.get()) != FILE_TYPE_DISK)
    return fail(fmt::format("{} — не обычный файл", shown));
  if ((static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > limit)
    return fail(fmt::format("{} слишком велик", shown));
  std::string data;
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(h.get(), chunk, sizeof chunk, &n, nullptr) && n > 0) {
    data.append(chunk, n);
    if (data.size() > limit) return fail(fmt::format("{} слишком велик", shown));
  }
  return data;
}

std::optional<FileStamp> fileStampNoFollow(const fs::path& folder, std::string_view name) {
  if (!plainName(name)) return std::nullopt;
  const Handle h(CreateFileW((folder / pathFromUtf8(std::string(name))).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                   static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                        info.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace vesk
