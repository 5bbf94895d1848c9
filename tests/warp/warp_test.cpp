#include "warp/warp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <regex>

#include "warp/fakewarp.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vesk::test;

// The public half of a base64 X25519 private key, in base64.
std::string publicOf(const std::string& privateB64) {
  unsigned char priv[64];
  const int n = EVP_DecodeBlock(priv, reinterpret_cast<const unsigned char*>(privateB64.data()),
                                static_cast<int>(privateB64.size()));
  if (n < 32) return {};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  unsigned char out[64];
  const int m = EVP_EncodeBlock(out, pub, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(m));
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WarpAccountTest : public WarpTest {};

TEST_F(WarpAccountTest, RegistrationFallsBackFromA404AndIsKept) {
  api.answer("v0a2158", 404, "not here");
  auto account = loadOrRegisterWarp();
  ASSERT_TRUE(account) << account.error().text;

  EXPECT_EQ(account->ID, "dev-1");
  EXPECT_EQ(account->Token, "tok-1");
  EXPECT_EQ(account->AddressV4, "172.16.0.2");
  EXPECT_EQ(account->AddressV6, "2606:4700:110::2");
  EXPECT_EQ(account->PeerPublic, "PEERKEYfromTheServiceAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(account->Reserved, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(std::regex_match(account->Created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))")));
  EXPECT_EQ(account->PrivateKey.size(), 44u);

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v0a2158/reg");
  EXPECT_EQ(requests[1].path, "/v0a1922/reg");
  const auto& reg = requests[1];
  EXPECT_EQ(reg.userAgent, "okhttp/3.12.1");
  EXPECT_EQ(reg.clientVersion, "a-6.30-3596");
  EXPECT_EQ(reg.contentType, "application/json; charset=UTF-8");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reg.body, m,
                               std::regex(R"re(\{"fcm_token":"","install_id":"","key":"([A-Za-z0-9+/]{43}=)",)re"
                                          R"re("locale":"ru_RU","model":"PC","tos":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)re"
                                          R"re("type":"Android"\})re")))
      << reg.body;
  EXPECT_EQ(m[1].str(), publicOf(account->PrivateKey));

  const std::string log = this->log();
  EXPECT_EQ(count(log, " warp: регистрация "), 1u);
  EXPECT_THAT(log, HasSubstr(" warp: регистрация v0a2158: HTTP 404: not here\n"));
  EXPECT_THAT(log, HasSubstr(" warp: зарегистрирован аккаунт dev-1 (api v0a1922)\n"));
  EXPECT_THAT(log, Not(HasSubstr(account->PrivateKey)));
  EXPECT_THAT(log, Not(HasSubstr("tok-1")));

  const fs::path file = dataDir() / "warp.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(slurp(file), fmt::format(R"({{
  "private_key": "{}",
  "peer_public_key": "PEERKEYfromTheServiceAAAAAAAAAAAAAAAAAAAAAA=",
  "address_v4": "172.16.0.2",
  "address_v6": "2606:4700:110::2",
  "reserved": [
    1,
    2,
    3
  ],
  "id": "dev-1",
  "token": "tok-1",
  "created": "{}"
}})",
                                     account->PrivateKey, account->Created));

  // Kept: the next call reads the file and makes no request.
  auto again = loadOrRegisterWarp();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PrivateKey, account->PrivateKey);
  EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(WarpAccountTest, IncompleteStoredAccountIsRegisteredAgain) {
  for (const std::string stored :
       {R"({"private_key":"old","address_v4":""})", R"({"private_key":"","address_v4":"1.2.3.4"})", "{broken",
        R"({"private_key":5})"}) {
    SCOPED_TRACE(stored);
    spit(dataDir() / "warp.json", stored);
    const size_t before = api.requests().size();
    auto account = loadOrRegisterWarp();
    ASSERT_TRUE(account) << account.error().text;
    EXPECT_EQ(api.requests().size(), before + 1);
    EXPECT_NE(account->PrivateKey, "old");
    EXPECT_THAT(slurp(dataDir() / "warp.json"), HasSubstr(account->PrivateKey));
  }
}

TEST_F(WarpAccountTest, ReservedBytesComeFromTheClientId) {
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"AQID", {1, 2, 3}},  {"/+7/AA==", {255, 238, 255}}, {"AQI=", {0, 0, 0}},
      {"AQ==", {0, 0, 0}},  {"not base64!", {0, 0, 0}},    {"", {0, 0, 0}},
      {"AQID AQID", {0, 0, 0}},
  };
  for (const auto& [clientId, reserved] : cases) {
    SCOPED_TRACE(clientId);
    api.answer("v0a2158", 200, answerJSON(clientId));
    auto account = registerWarp("v0a2158");
    ASSERT_TRUE(account) << account.error().text;
    EXPECT_EQ(account->Reserved, reserved);
  }
}

TEST_F(WarpAccountTest, MissingPeerKeyFallsBackToTheBuiltInOne) {
  for (const std::string peers : {R"([])", R"([{"public_key":""}])", "null"}) {
    SCOPED_TRACE(peers);
    api.answer("v0a2158", 200, answerJSON("AQID", peers));
    auto account = registerWarp("v0a2158");
    ASSERT_TRUE(account) << account.error().text;
    EXPECT_EQ(account->PeerPublic, "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=");
  }
}

TEST_F(WarpAccountTest, FailedRegistrationsGiveTheLastError) {
  const std::string longBody = "  " + std::string(250, 'e') + "  ";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {500, longBody, "HTTP 500: " + std::string(198, 'e')},
      {403, "  denied \n", "HTTP 403: denied"},
      {200, R"({"id":"x","config":{"interface":{"addresses":{"v4":""}}}})", "пустой ответ регистрации WARP"},
      {200, "", ""},
      {200, R"({"id":5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const char* v : {"v0a2158", "v0a1922", "v0a884"}) api.answer(v, c.status, c.body);
    auto account = loadOrRegisterWarp();
    ASSERT_FALSE(account);
    if (!c.error.empty()) {
      EXPECT_EQ(account.error().text, c.error);
    }
    EXPECT_FALSE(account.error().text.empty());
    EXPECT_FALSE(fs::exists(dataDir() / "warp.json"));
  }
  EXPECT_THAT(log(), HasSubstr(" warp: регистрация v0a884: HTTP 403: denied\n"));
}

// The routing core refuses a malformed key or address, and with it every WARP probe: such an
// account is a failure with its reason, whether it was stored or just registered.
TEST_F(WarpAccountTest, MalformedAccountsFailWithTheirReason) {
  const std::string key = "PEERKEYfromTheServiceAAAAAAAAAAAAAAAAAAAAAA=";
  const auto stored = [&](const std::string& privateKey, const std::string& v4, const std::string& reserved) {
    return R"({"private_key":")" + privateKey + R"(","peer_public_key":")" + key + R"(","address_v4":")" + v4 +
           R"(","reserved":)" + reserved + "}";
  };
  struct Case {
    std::string warpJson, answer, error;
  };
  const std::vector<Case> cases = {
      {stored("short", "172.16.0.2", "[1,2,3]"), "", "warp.json: закрытый ключ повреждён"},
      {stored(key, "172.16.0.2/32", "[1,2,3]"), "", "warp.json: адрес не IPv4"},
      {stored(key, "172.16.0.2", "[1,2]"), "", "warp.json: reserved не из трёх байтов"},
      {"", answerJSON("AQID", R"([{"public_key":"c2hvcnQ="}])"), "регистрация WARP: ключ сервера повреждён"},
      {"", R"({"id":"d","config":{"client_id":"AQID","interface":{"addresses":{"v4":"v4.example"}}}})",
       "регистрация WARP: адрес не IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(dataDir() / "warp.json");
    if (!c.warpJson.empty()) spit(dataDir() / "warp.json", c.warpJson);
    for (const char* v : {"v0a2158", "v0a1922", "v0a884"}) api.answer(v, 200, c.answer.empty() ? answerJSON("AQID") : c.answer);
    const size_t before = api.requests().size();
    auto account = loadOrRegisterWarp();
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().text, c.error);
    if (!c.warpJson.empty()) EXPECT_EQ(api.requests().size(), before) << "a stored account is not replaced";
  }
}

TEST_F(WarpAccountTest, UnreachableServiceIsATransportError) {
  setWarpApi("http://127.0.0.1:1/");
  auto account = registerWarp("v0a2158");
  ASSERT_FALSE(account);
  EXPECT_THAT(account.error().text, HasSubstr("connection refused"));
}

TEST(WarpEndpoint, IsCompactAndAlphabetical) {
  WarpAccount a{.PrivateKey = "PRIV",
                .PeerPublic = "PEER",
                .AddressV4 = "172.16.0.2",
                .AddressV6 = "2606:4700::2",
                .Reserved = {1, 2, 3},
                .ID = "id",
                .Token = "t",
                .Created = "c"};
  EXPECT_EQ(warpEndpointJSON(a, "warp", "162.159.192.1", 2408),
            R"({"address":["172.16.0.2/32","2606:4700::2/128"],"mtu":1280,"peers":[{"address":"162.159.192.1",)"
            R"("allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive_interval":25,"port":2408,)"
            R"("public_key":"PEER","reserved":[1,2,3]}],"private_key":"PRIV","system":false,"tag":"warp",)"
            R"("type":"wireguard"})");
  a.AddressV6.clear();
  EXPECT_THAT(warpEndpointJSON(a, "proxy", "1.2.3.4", 500),
              ::testing::StartsWith(R"({"address":["172.16.0.2/32"],"mtu":1280,)"));
}

}  // namespace
}  // namespace vesk
