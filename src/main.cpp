// Process entry: the command line, the two process modes and the launcher's start-up order.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/log.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/coreconfig.h"
#include "core/coremode.h"
#include "net/address.h"
#include "platform/protected.h"
#include "platform/system.h"
#include "server/instance.h"
#include "server/server.h"
#include "update/install.h"
#include "util/task.h"
#include "warp/warp.h"

namespace vesk {

#ifdef VESK_TEST_BUILD
// Test builds only (tests/support/testlauncher, signedlauncher): the tests' servers live on
// loopback. A product never reads these variables.
void readTestHooks() {
  if (const char* v = std::getenv("VESK_ALLOW_LOOPBACK_PORT")) {
    const std::string_view text(v);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536) allowLoopbackPort(port);
  }
  if (const char* v = std::getenv("VESK_WARP_API"); v && *v) setWarpApi(v);
}
#endif

// args[0] is the program name. The caller ends the process through endProcess: background tasks
// (a core-mode route refresh) may still be running.
int veskMain(const std::vector<std::string>& args) {
#ifdef VESK_TEST_BUILD
  // Core mode's protected folder under the tests' own data folders, never the machine's, and the
  // stand-in core's knobs in the tests' node objects.
  useTestProtectedBase();
  acceptStandInKnobs();
#endif
#ifdef VESK_TEST_RELEASE_KEY
  // The test launcher's build names its release key (tests/support/signedlauncher).
  setReleaseKey(VESK_TEST_RELEASE_KEY);
#endif
  auto flags = parseFlags(filterArgs({args.begin() + 1, args.end()}));
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().text.c_str(), usage(args[0]).c_str());
    return 2;
  }
  if (flags->Core) return runCoreMode(*flags);
  initPaths();
  openLog("launcher.log");
#ifdef _WIN32
  constexpr const char* kOS = "windows";
#else
  constexpr const char* kOS = "linux";
#endif
  logf("==== VESK Launcher {} ({}/{}) exe={}", kVersion, kOS, "amd64", pathToUtf8(exePath()));
  if (flags->Uninstall) {
    doUninstall();
    return 0;
  }
  if (ensureInstalled(quitExistingInstance)) return 0;
  cleanupOldBinaries();
  if (!acquireSingleInstance()) {
    logf("уже запущен — показываем окно существующего экземпляра");
    signalExistingInstance();
    return 0;
  }
#ifdef VESK_TEST_BUILD
  readTestHooks();
#endif
  loadSettings();
  loadConfig();
  startUI(static_cast<int>(flags->Port), !flags->NoWindow);
  return 0;
}

}  // namespace vesk

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  // Libraries loaded at run time come from the system folder only, never from beside the
  // executable, where any program of the player's may drop one (LOAD_LIBRARY_SEARCH_SYSTEM32).
  // Looked up by name: Windows 7 has it only with its update KB2533623.
  using SetDirectories = BOOL(WINAPI*)(DWORD);
  if (auto set = reinterpret_cast<SetDirectories>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"))))
    set(0x00000800);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(vesk::fromWide(argv[i]));
  vesk::endProcess(vesk::veskMain(args));
}
#else
int main(int argc, char** argv) { vesk::endProcess(vesk::veskMain(std::vector<std::string>(argv, argv + argc))); }
#endif
