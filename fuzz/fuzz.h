#pragma once
// Shared bits of the fuzz targets: the input as text and a throw-away data directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/app.h"

namespace vesk::fuzz {

inline std::string text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Points the data directory at a fresh folder under /tmp once per process; the folder is
// removed when the process ends normally.
inline void useTempDataDir() {
  static const bool once = [] {
    auto dir = std::filesystem::temp_directory_path() / ("vesk-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    initPaths();
    static struct Cleanup {
      std::filesystem::path dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{dir};
    return true;
  }();
  (void)once;
}

// Stops the run with a finding that names what broke.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace vesk::fuzz
