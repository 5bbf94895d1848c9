// Authenticode under Wine: the signer of an executable, and the update's rule that a signed launcher
// takes only its own publisher's releases. tests/wine/run signs copies of the launcher with
// throwaway certificates of its own CA, adds that CA's root to the prefix's trusted roots and names
// the folder of the copies in VESK_TEST_SIGNED.
#include <gtest/gtest.h>

#include <string>

#include "platform/codesign.h"
#include "platform/system.h"
#include "update/update.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;

fs::path signedCopies() { return pathFromUtf8(getEnv("VESK_TEST_SIGNED")); }

TEST(CodeSigning, SignerIsTheSubjectOfTheSigningCertificate) {
  const fs::path dir = signedCopies();
  if (dir.empty()) GTEST_SKIP() << "VESK_TEST_SIGNED names no signed copies (tests/wine/run sets it)";
  const std::string signer = codeSigner(dir / "running.exe");
  EXPECT_NE(signer.find("CN=Vesk"), std::string::npos) << signer;
  EXPECT_NE(signer.find("O=Сообщество Vesk"), std::string::npos) << signer;
  EXPECT_EQ(codeSigner(dir / "renewed.exe"), signer);
  EXPECT_EQ(codeSigner(dir / "unsigned.exe"), "");
  EXPECT_EQ(codeSigner(dir / "missing.exe"), "");
}

TEST(CodeSigning, SignedLauncherTakesOnlyItsOwnPublishersTrustedReleases) {
  const fs::path dir = signedCopies();
  if (dir.empty()) GTEST_SKIP() << "VESK_TEST_SIGNED names no signed copies (tests/wine/run sets it)";
  struct Case {
    const char* candidate;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"same.exe", ""},
      {"renewed.exe", ""},  // a new key and serial, the same publisher and CA
      {"other.exe", "новая версия подписана другим издателем"},
      {"forged.exe", "сертификат подписи не заверен доверенным центром"},  // the same name, self-signed
      {"unsigned.exe", "файл не подписан"},
      {"changed.exe", "файл изменён после подписи"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    const auto r = keepsSigner(dir / "running.exe", dir / c.candidate);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text.find(c.refusal), std::string::npos) << r.error().text;
    }
  }
  // An unsigned launcher keeps to the digests alone.
  for (const char* candidate : {"other.exe", "unsigned.exe", "changed.exe"})
    EXPECT_TRUE(keepsSigner(dir / "unsigned.exe", dir / candidate)) << candidate;
}

}  // namespace
}  // namespace vesk
