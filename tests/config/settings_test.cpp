#include "config/settings.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "support/fixtures.h"

namespace vesk {
namespace {

class SettingsFile : public test::DataDirTest {
 protected:
  // Settings are process-wide: every test starts from the defaults and leaves them so.
  void SetUp() override { test::resetSettings(); }
  void TearDown() override { test::resetSettings(); }
  Settings loadFrom(const std::string& text) {
    test::spit(dataDir() / "settings.json", text);
    loadSettings();
    return getSettings();
  }
};

TEST_F(SettingsFile, LoadsLeniently) {
  struct Case {
    std::string file;
    Settings want;
  };
  Settings autoOff;
  autoOff.AutoCheck = false;
  Settings closeOn;
  closeOn.CloseOnPlay = true;
  Settings mixed;
  mixed.RedMPath = "C:\\RedM\\RedM.exe";
  mixed.ManualRoute = true;
  const Case cases[] = {
      {R"({"autoCheck": false})", autoOff},
      {R"({"autoCheck": "no", "closeOnPlay": true})", closeOn},
      {"not json", Settings{}},
      {R"({"REDMPATH": "C:\\RedM\\RedM.exe", "manualroute": true, "other": 1})", mixed},
  };
  for (const auto& c : cases) {
    SetUp();
    Settings got = loadFrom(c.file);
    EXPECT_EQ(settingsJSON(got), settingsJSON(c.want)) << c.file;
  }
}

TEST_F(SettingsFile, DefaultsWithoutAFile) {
  loadSettings();
  Settings s = getSettings();
  EXPECT_TRUE(s.AutoCheck);
  EXPECT_FALSE(s.ForceProxy || s.CloseOnPlay || s.ManualRoute);
  EXPECT_TRUE(s.RedMPath.empty() && s.LastRoute.empty());
}

TEST_F(SettingsFile, SavesAllKeysInOrder) {
  updateSettings([](Settings& s) {
    s.LastRoute = "node-1";
    s.ForceProxy = true;
  });
  EXPECT_EQ(test::slurp(dataDir() / "settings.json"),
            "{\n  \"redmPath\": \"\",\n  \"lastRoute\": \"node-1\",\n  \"autoCheck\": true,\n  \"forceProxy\": true,\n"
            "  \"closeOnPlay\": false,\n  \"manualRoute\": false\n}");
  // Only the file itself is left: the temporary twin was renamed into place.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dataDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The data folder holds node credentials and the WARP key: only its owner may enter it, even when
// an older version left it open.
TEST_F(SettingsFile, DataFolderAndSettingsAreTheOwnersOnly) {
  namespace fs = std::filesystem;
  fs::permissions(dataDir(), fs::perms(0755), fs::perm_options::replace);
  initPaths();
  EXPECT_EQ(fs::status(dataDir()).permissions(), fs::perms(0700));
  saveSettings();
  EXPECT_EQ(fs::status(dataDir() / "settings.json").permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace vesk
