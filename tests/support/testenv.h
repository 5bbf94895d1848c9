#pragma once
// Test helpers: a temporary folder, a scoped environment variable, files, and polling with a
// deadline. Launchers and other programs are started by support/launcher/launcher_process.h.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace vesk::test {

// A host name that no lookup can find and no name server is asked about: its first label is
// longer than DNS allows, so the resolver fails it on this machine without sending a query.
inline const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

// Polls every 50 ms; true when the condition held within the limit.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vesk-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An environment variable set (or, with nullopt, removed) for the object's lifetime; the earlier
// value comes back after it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The file's bytes, or "" when it cannot be read (a /proc file whose process ended meanwhile).
inline std::string slurp(const std::filesystem::path& p) { return readFile(p).value_or(""); }

// The address the launcher's window goes to, from the window's "--app=file://…" argument: the page
// that file holds forwards the browser there (with the single-use code). Empty when there is none.
inline std::string windowPageAddress(const std::string& appArgument) {
  constexpr std::string_view prefix = "--app=file://";
  if (!appArgument.starts_with(prefix)) return {};
  std::string path;
  for (size_t i = prefix.size(); i < appArgument.size(); ++i) {
    if (appArgument[i] == '%' && i + 2 < appArgument.size()) {
      path += static_cast<char>(std::stoi(appArgument.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += appArgument[i];
    }
  }
  const std::string page = slurp(path);
  const std::string start = "location.replace(\"";
  const size_t from = page.find(start);
  const size_t end = from == std::string::npos ? from : page.find('"', from + start.size());
  return end == std::string::npos ? std::string() : page.substr(from + start.size(), end - from - start.size());
}

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The configuration cache every launcher a test starts begins with (base: the folder LOCALAPPDATA
// names): the fetch of the community's copy fails at once on loopback, and no test looks up the
// built-in site's name.
inline void writeTestConfig(const std::filesystem::path& base) {
  spit(base / "VESK Launcher" / "config.cache.json", R"({"update": {"base": "http://127.0.0.1:1"}})");
}

}  // namespace vesk::test
