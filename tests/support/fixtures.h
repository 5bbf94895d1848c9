#pragma once
// The ladder the test folders build on: a data directory, then the configuration published in
// it, then a routing core. Each rung undoes what it changed when the test ends, in TearDown or
// its destructor, so a failed assertion leaves nothing behind for the next test in the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/log.h"
#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "support/testenv.h"

namespace vesk::test {

// A fresh data directory: LOCALAPPDATA points at a new folder for the object's lifetime and the
// launcher's paths are laid out in it. For a data directory per case inside one test.
class DataDir {
 public:
  DataDir() { initPaths(); }
  std::filesystem::path base() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  ScopedEnv appData_{"LOCALAPPDATA", tmp_.path().string()};
};

// A test with a data directory of its own.
class DataDirTest : public ::testing::Test {
 protected:
  std::filesystem::path base() const { return data_.base(); }

  DataDir data_;
};

// The live check state back to its start: nothing run yet.
inline void resetCheckState() {
  withCheckState([](CheckState& s) { s = CheckState{}; });
}

// The settings as a new player has them.
inline void resetSettings() {
  updateSettings([](Settings& s) { s = Settings{}; });
}

// The data directory with its log open and the built-in configuration published (change adapts
// it first), no check run and default settings; TearDown resets the check state and the settings.
class ConfiguredTest : public DataDirTest {
 protected:
  void SetUp() override {
    openLog("launcher.log");
    publish([](RemoteConfig&) {});
    resetCheckState();
    resetSettings();
  }
  void TearDown() override {
    resetCheckState();
    resetSettings();
  }
  template <typename Change>
  void publish(Change change) {
    RemoteConfig c = *parseConfig(nullptr);
    change(c);
    publishConfig(std::move(c), "тест");
  }
  // Everything the launcher log holds so far.
  std::string log() const { return slurp(dataDir() / "logs" / "launcher.log"); }
};

// The configured data directory with the stand-in routing core as the core the launcher runs.
class CoreTest : public ConfiguredTest {
 private:
  ScopedEnv core_{"VESK_SINGBOX", VESK_FAKECORE};
};

}  // namespace vesk::test
