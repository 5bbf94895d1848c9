// The core an elevated core mode runs, on Windows: the kept release archive is read without
// following a reparse point, checked against the digest a signed configuration names, and only
// then unpacked into core mode's own folder; a swapped sing-box.exe never gets there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "core/coreconfig.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/archive.h"
#include "util/crypto.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using test::makeArchive;

std::string windowsRelease(const std::string& exe) {
  return makeArchive(true, {{"sing-box-test/sing-box.exe", exe}, {"sing-box-test/LICENSE", "licence"}});
}

TEST(CoreArchive, OnlyTheArchiveTheSignedConfigurationNamesIsUnpacked) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-core-archive-" + std::to_string(currentPid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto key = newReleaseKey();
  ASSERT_TRUE(key);
  setReleaseKey(key->publicKey);

  const std::string genuine = windowsRelease("genuine core");
  const std::string config = R"({"configVersion": 7, "core": {"sha256": ")" + sha256Hex(genuine) + R"("}})";
  ASSERT_TRUE(writeFileAtomic(dir / "config.cache.json", config));
  ASSERT_TRUE(writeFileAtomic(dir / "config.cache.json.sig", signRelease("config.json", "7", config, key->privatePem).value()));
  const fs::path home = dir / "home" / "core";

  ASSERT_TRUE(writeFileAtomic(dir / "archive", windowsRelease("swapped core")));
  auto refused = acceptCoreArchive(dir / "archive", dir / "config.cache.json", home, {dir, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "архив ядра не тот, что назван в конфигурации сообщества (контрольная сумма не совпадает)");
  EXPECT_FALSE(fs::exists(home / "sing-box.exe"));

  ASSERT_TRUE(writeFileAtomic(dir / "archive", genuine));
  auto accepted = acceptCoreArchive(dir / "archive", dir / "config.cache.json", home, {dir, ""});
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(*accepted, home / "sing-box.exe");
  EXPECT_EQ(readFile(home / "sing-box.exe").value_or(""), "genuine core");

  setReleaseKey("");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk
