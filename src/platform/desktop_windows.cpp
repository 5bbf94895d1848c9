// Windows desktop integration: shortcuts through WScript.Shell, the uninstall entry through
// reg.exe, removal after exit and the Windows Forms file dialog, all driven by PowerShell.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/desktop.h"
#include "platform/handle_windows.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/userdirs.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// A single-quoted PowerShell string: nothing inside is expanded, a quote is doubled.
std::string psQuote(const std::string& s) { return "'" + replaceAll(s, "'", "''") + "'"; }

// The current user's desktop and start-menu programs folders; an empty one is skipped.
constexpr const char* kShortcutFolders =
    "foreach ($folder in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))) {\n"
    "  if (-not $folder) { continue }\n";

// A known folder of the current user; empty when the system has none or it does not exist.
fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) folder = fs::path(std::wstring(raw));
  CoTaskMemFree(raw);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  return folder;
}

}  // namespace

fs::path userSaveDir() {
  if (auto downloads = knownFolder(FOLDERID_Downloads); !downloads.empty()) return downloads;
  return knownFolder(FOLDERID_Desktop);
}

// RtlGetVersion tells the true version; GetVersionEx is capped by the manifest.
std::string osVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
  if (!get || get(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

Result<> makeShortcuts(const Shortcut& s) {
  const std::string target = psQuote(pathToUtf8(s.Target));
  std::string script = "$ErrorActionPreference = 'Stop'\n$shell = New-Object -ComObject WScript.Shell\n";
  script += kShortcutFolders;
  script += "  $link = $shell.CreateShortcut((Join-Path $folder " + psQuote(s.Name + ".lnk") + "))\n";
  script += "  $link.TargetPath = " + target + "\n";
  script += "  $link.WorkingDirectory = " + psQuote(pathToUtf8(s.WorkDir)) + "\n";
  script += "  $link.IconLocation = " + target + " + ',0'\n";
  script += "  $link.Description = " + psQuote(s.Description) + "\n";
  script += "  $link.Save()\n}\n";
  return runPowerShell(script);
}

void removeShortcuts(const std::string& name) {
  std::string script = kShortcutFolders;
  script += "  $link = Join-Path $folder " + psQuote(name + ".lnk") + "\n";
  script += "  if (Test-Path -LiteralPath $link) { Remove-Item -LiteralPath $link -Force }\n}\n";
  (void)runPowerShell(script);
}

void writeRegistryValues(const std::string& key, const std::vector<RegValue>& values) {
  for (const auto& v : values) (void)runHidden("reg.exe", {"add", key, "/v", v.Name, "/t", v.Type, "/d", v.Data, "/f"});
}

void deleteRegistryKey(const std::string& key) { (void)runHidden("reg.exe", {"delete", key, "/f"}); }

void removeAfterExit(const std::vector<fs::path>& folders) {
  std::string list;
  for (const auto& f : folders) list += (list.empty() ? "" : ", ") + psQuote(pathToUtf8(f));
  const std::string script = "Wait-Process -Id " + std::to_string(currentPid()) +
                             " -ErrorAction SilentlyContinue\n"
                             "Remove-Item -LiteralPath " + list + " -Recurse -Force -ErrorAction SilentlyContinue\n";
  ProcessOptions options;
  options.captureOutput = false;
  // A working folder inside a folder to be removed would keep it from being removed.
  std::error_code ec;
  options.workDir = fs::temp_directory_path(ec);
  (void)startProcess("powershell.exe",
                     {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}, options);
}

Result<std::string> openFileDialog(const std::string& title, const fs::path& startDir,
                                   const std::vector<FileFilter>& filters) {
  std::string filter;
  for (const auto& f : filters) filter += (filter.empty() ? "" : "|") + f.Label + "|" + f.Pattern;
  // An invisible, topmost owner window brings the dialog in front of the app window.
  std::string script =
      "Add-Type -AssemblyName System.Windows.Forms\n"
      "Add-Type -AssemblyName System.Drawing\n"
      "$owner = New-Object System.Windows.Forms.Form\n"
      "$owner.TopMost = $true\n"
      "$owner.ShowInTaskbar = $false\n"
      "$owner.Opacity = 0\n"
      "$owner.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::None\n"
      "$owner.Size = New-Object System.Drawing.Size(1, 1)\n"
      "$owner.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen\n"
      "$owner.Show()\n"
      "$owner.Activate()\n"
      "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n";
  script += "$dialog.Title = " + psQuote(title) + "\n";
  script += "$dialog.Filter = " + psQuote(filter) + "\n";
  if (!startDir.empty()) script += "$dialog.InitialDirectory = " + psQuote(pathToUtf8(startDir)) + "\n";
  script +=
      "$result = $dialog.ShowDialog($owner)\n"
      "$owner.Close()\n"
      "if ($result -eq [System.Windows.Forms.DialogResult]::OK) {\n"
      "  [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)\n"
      "  [Console]::Out.Write($dialog.FileName)\n"
      "}\n";
  // Started directly rather than through runHidden: the answer is UTF-8, not the OEM code page.
  ChildProcess child = VESK_TRY(startProcess(
      "powershell.exe", {"-NoProfile", "-STA", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-Command", script}));
  std::string output = child.readAll();
  const int code = child.wait().value_or(-1);
  if (code != 0) return fail("exit status " + std::to_string(code));
  return output;
}

void openURL(const std::string& url) { startDetached("rundll32.exe", {"url.dll,FileProtocolHandler", url}); }

void openFolder(const fs::path& path) { startDetached("explorer.exe", {pathToUtf8(path)}); }

void messageBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, toWide(text).c_str(), toWide(title).c_str(), 0x10);  // MB_OK | MB_ICONERROR
}

std::string registryDefault(const std::string& key) {
  HKEY root = nullptr;
  std::string sub;
  for (const auto& [prefix, hive] : {std::pair{"HKCU\\", HKEY_CURRENT_USER}, std::pair{"HKCR\\", HKEY_CLASSES_ROOT}}) {
    if (key.starts_with(prefix)) {
      root = hive;
      sub = key.substr(std::string_view(prefix).size());
    }
  }
  if (!root) return {};
  const std::wstring subKey = toWide(sub);
  // The text as stored, unexpanded, as reg.exe shows it.
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  if (RegGetValueW(root, subKey.c_str(), nullptr, kFlags, nullptr, nullptr, &size) != ERROR_SUCCESS) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, subKey.c_str(), nullptr, kFlags, nullptr, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(wcsnlen(value.c_str(), value.size()));
  return fromWide(value);
}

fs::path findBrowser() {
  const wchar_t* roots[] = {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"};
  const wchar_t* browsers[][4] = {
      {L"Microsoft", L"Edge", L"Application", L"msedge.exe"},
      {L"Google", L"Chrome", L"Application", L"chrome.exe"},
      {L"Yandex", L"YandexBrowser", L"Application", L"browser.exe"},
  };
  for (const wchar_t* root : roots) {
    const std::wstring base = envWide(root);
    if (base.empty()) continue;
    for (const auto& parts : browsers) {
      fs::path candidate(base);
      for (const wchar_t* part : parts) candidate /= part;
      if (isFile(candidate)) return candidate;
    }
  }
  return {};
}

}  // namespace vesk
