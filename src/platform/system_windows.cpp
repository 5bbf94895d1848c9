// Windows system facilities: UTF-16 at the API, the data folder's base, the environment, file
// replacement that waits out a reader, reparse points.
#include <windows.h>

#include "platform/handle_windows.h"
#include "platform/system.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

std::string systemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = trimSpace(fromWide(std::wstring(buf, n)));
  if (buf) LocalFree(buf);
  if (text.empty()) text = "системная ошибка " + std::to_string(code);
  return text;
}

std::wstring envWide(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

bool isFile(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string fromWide(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

fs::path dataBaseDir() {
  if (std::wstring v = envWide(L"LOCALAPPDATA"); !v.empty()) return fs::path(v);
  // The system's per-user cache folder is LOCALAPPDATA itself, so the temp folder is next.
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return n ? fs::path(std::wstring(temp, n)) : fs::path();
}

std::string getEnv(const std::string& name) { return fromWide(envWide(toWide(name).c_str())); }

Result<> renameReplacing(const fs::path& from, const fs::path& to) {
  constexpr int kTries = 40;
  constexpr DWORD kPauseMs = 25;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD err = GetLastError();
    // A reader that has the target open makes the replacement fail for as long as it holds it.
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || attempt == kTries)
      return fail(systemErrorText(err));
    Sleep(kPauseMs);
  }
}

bool isLinkOrReparsePoint(const fs::path& path) {
  // MinGW's symlink_status does not see junctions, so the attribute is asked for directly.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace vesk
