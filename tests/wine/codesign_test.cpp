// Authenticode under Wine: the signer of an executable, and the update's rule that a signed launcher
// takes only releases signed with its own publisher's certificate key. tests/wine/run signs copies of the launcher with
// throwaway certificates of its own CA, adds that CA's root to the prefix's trusted roots and names
// the folder of the copies in VESK_TEST_SIGNED.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/codesign.h"
#include "platform/system.h"
#include "update/update.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;

fs::path signedCopies() { return pathFromUtf8(getEnv("VESK_TEST_SIGNED")); }

TEST(CodeSigning, SignerIsTheSigningCertificatesSubjectIssuerAndKey) {
  const fs::path dir = signedCopies();
  if (dir.empty()) GTEST_SKIP() << "VESK_TEST_SIGNED names no signed copies (tests/wine/run sets it)";
  const auto signer = codeSigner(dir / "running.exe");
  ASSERT_TRUE(signer && *signer) << (signer ? "no signature" : signer.error().text);
  EXPECT_NE((*signer)->subject.find("CN=Vesk"), std::string::npos) << (*signer)->subject;
  EXPECT_NE((*signer)->subject.find("O=Сообщество Vesk"), std::string::npos) << (*signer)->subject;
  EXPECT_EQ((*signer)->issuer, "CN=Vesk Test Root");
  EXPECT_FALSE((*signer)->publicKey.empty());
  const auto renewed = codeSigner(dir / "renewed.exe");
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ((*renewed)->subject, (*signer)->subject);
  EXPECT_NE((*renewed)->publicKey, (*signer)->publicKey);
  const auto unsignedOne = codeSigner(dir / "unsigned.exe");
  ASSERT_TRUE(unsignedOne);
  EXPECT_FALSE(*unsignedOne) << "carries no signature";
  EXPECT_FALSE(codeSigner(dir / "missing.exe")) << "a file that cannot be read is no unsigned one";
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
      {"reissued.exe", ""},  // a new serial for the same key, publisher and CA
      {"renewed.exe", "новая версия подписана другим сертификатом"},  // the same name with a new key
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

// A signed launcher whose own file another program holds open, so that it cannot be read, takes no
// update at all: not as if it were an unsigned one.
TEST(CodeSigning, UnreadableRunningSignatureTakesNoUpdate) {
  const fs::path dir = signedCopies();
  if (dir.empty()) GTEST_SKIP() << "VESK_TEST_SIGNED names no signed copies (tests/wine/run sets it)";
  const fs::path held = dir / "held.exe";
  fs::copy_file(dir / "running.exe", held, fs::copy_options::overwrite_existing);
  const HANDLE lock = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  for (const char* candidate : {"unsigned.exe", "other.exe", "same.exe"}) {
    const auto r = keepsSigner(held, dir / candidate);
    ASSERT_FALSE(r) << candidate;
    EXPECT_TRUE(r.error().text.starts_with("подпись лаунчера не прочитана: ")) << r.error().text;
  }
  CloseHandle(lock);
  EXPECT_TRUE(keepsSigner(held, dir / "same.exe"));
  fs::remove(held);
}

}  // namespace
}  // namespace vesk
