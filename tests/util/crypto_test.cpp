// Release signatures: only the exact bytes, signed by the key's own private half, pass.
#include "util/crypto.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace vesk {
namespace {

TEST(ReleaseSignature, PassesOnlyTheExactBytesUnderTheirKey) {
  const std::string testKey = test::slurp(VESK_TEST_RELEASE_KEY_FILE);
  ASSERT_EQ(publicKeyOf(testKey).value_or(""), VESK_TEST_RELEASE_KEY) << "the test key file matches the built-in test key";
  const auto other = newReleaseKey();
  ASSERT_TRUE(other);
  const std::string doc = R"({"version": "1.6.0"})";
  const std::string good = signDocument(doc, testKey).value_or("");
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    bool passes;
  };
  const Case cases[] = {
      {"signed", doc, good, true},
      {"signed, with a line feed after the signature", doc, good + "\n", true},
      {"signed by another key", doc, signDocument(doc, other->privatePem).value_or(""), false},
      {"body changed after signing", R"({"version": "1.6.1"})", good, false},
      {"one byte added", doc + " ", good, false},
      {"signature garbage", doc, "not a signature at all", false},
      {"signature cut short", doc, good.substr(0, 40), false},
      {"no signature", doc, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verifyDocument(c.body, c.signature, VESK_TEST_RELEASE_KEY).has_value(), c.passes) << c.name;
  EXPECT_FALSE(verifyDocument(doc, good, "garbage key")) << "a broken key passes nothing";
  EXPECT_TRUE(verifyDocument(doc, signDocument(doc, other->privatePem).value_or(""), other->publicKey));
}

TEST(ReleaseSignature, RefusesKeyFilesThatHoldNoEd25519Key) {
  for (const char* pem : {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "release.key"})
    EXPECT_FALSE(signDocument("x", pem)) << pem;
}

TEST(Base64, RoundTripsAndRefusesOtherText) {
  for (const std::string raw : {std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff", 2)})
    EXPECT_EQ(unbase64(base64(raw)).value_or("?"), raw);
  for (const char* bad : {"", "YQ", "Y===", "YQ=A", "YQ==\n", "Y Q=="}) EXPECT_FALSE(unbase64(bad)) << bad;
}

}  // namespace
}  // namespace vesk
