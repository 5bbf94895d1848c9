// A signed configuration: with a release key built in, a fetched "config.json" counts only with a
// valid "config.json.sig" beside it, and the cached copy only with the signature kept beside it.
// Without a key everything is taken as before.
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <thread>

#include "app/log.h"
#include "config/cache.h"
#include "config/config.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"
#include "util/crypto.h"

namespace vesk {
namespace {

using test::slurp;
using test::spit;

std::string testKey() { return slurp(VESK_TEST_RELEASE_KEY_FILE); }
// Signs doc as a "config.json" of the given configVersion, as the release tool does.
std::string signWith(const std::string& doc, const std::string& keyPem, const std::string& version = "5") {
  return signRelease("config.json", version, doc, keyPem).value();
}

struct Case {
  const char* name;
  std::string body;
  std::optional<std::string> signature;  // nullopt: no ".sig" on the server or beside the cache
  bool passesWithKey;
};

// The forms of one document of the given configVersion, signed by the test key unless the case
// says otherwise.
std::vector<Case> cases(const std::string& doc, const std::string& version) {
  const auto other = newReleaseKey().value();
  return {
      {"signed", doc, signWith(doc, testKey(), version), true},
      {"unsigned", doc, std::nullopt, false},
      {"signed by another key", doc, signWith(doc, other.privatePem, version), false},
      {"body changed after signing", doc + " ", signWith(doc, testKey(), version), false},
      {"signature file garbage", doc, "c2lnbmF0dXJl\n", false},
      // Replays and swaps: the bare bytes signed, or the same bytes signed as a release description
      // or as another version, pass for no configuration.
      {"bare bytes signed", doc, signDocument(doc, testKey()).value(), false},
      {"signed as latest.json", doc, signRelease("latest.json", version, doc, testKey()).value(), false},
      {"signed as another version", doc, signWith(doc, testKey(), "4"), false},
  };
}

class SignedConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http.Get("/cfg/config.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/json");
    });
    server_.http.Get("/cfg/config.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      if (signature_) res.set_content(*signature_, "text/plain");
      else res.status = 404;
    });
    server_.start();
  }
  void TearDown() override { setReleaseKey(""); }
  std::string base() const { return server_.url("/cfg"); }
  static bool logHas(const std::string& s) {
    return slurp(dataDir() / "logs" / "launcher.log").find(s) != std::string::npos;
  }
  // Waits for the background fetch's last line in the log, then takes the log's lock (by opening
  // it again), which orders all the fetch read (the key, the served documents) before what the
  // test changes next.
  static bool fetchEnded() {
    for (int i = 0; i < 500; ++i) {
      if (logHas(" отклонён: ") || logHas("config: загружен с сайта")) {
        openLog("launcher.log");
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string body_;
  std::optional<std::string> signature_;
  fakes::LoopbackHttp server_;  // last: it stops before the state its handlers read goes
};

TEST_F(SignedConfig, FetchedCopyNeedsTheKeysSignature) {
  for (const bool withKey : {true, false}) {
    for (const Case& c : cases(R"({"configVersion": 9, "nodes": []})", "9")) {
      SCOPED_TRACE(std::string(c.name) + (withKey ? ", key built in" : ", no key"));
      test::DataDir data;
      openLog("launcher.log");
      setReleaseKey(withKey ? VESK_TEST_RELEASE_KEY : "");
      // The cache points the fetch at this server and is itself signed.
      const std::string cache = R"({"update": {"base": ")" + base() + R"("}})";
      spit(dataDir() / "config.cache.json", cache);
      spit(dataDir() / "config.cache.json.sig", signWith(cache, testKey()));
      body_ = c.body;
      signature_ = c.signature;
      loadConfig();  // publishes the cached copy ("кэш"), then fetches
      ASSERT_TRUE(fetchEnded());
      const bool taken = !withKey || c.passesWithKey;
      EXPECT_EQ(configSource(), taken ? "сайт" : "кэш");
      EXPECT_EQ(cfg()->ConfigVersion, taken ? 9 : 5);
      EXPECT_EQ(slurp(dataDir() / "config.cache.json"), taken ? c.body : cache);
      if (!taken) {
        EXPECT_TRUE(logHas("config: " + base() + "/config.json отклонён: "));
      } else if (withKey) {
        EXPECT_EQ(slurp(dataDir() / "config.cache.json.sig"), *c.signature);
      }
    }
  }
}

TEST_F(SignedConfig, CachedCopyNeedsTheSignatureKeptBesideIt) {
  test::DataDir data;
  for (const bool withKey : {true, false}) {
    setReleaseKey(withKey ? VESK_TEST_RELEASE_KEY : "");
    for (const Case& c : cases(R"({"configVersion": 7})", "7")) {
      SCOPED_TRACE(std::string(c.name) + (withKey ? ", key built in" : ", no key"));
      const auto path = dataDir() / "config.cache.json";
      spit(path, c.body);
      std::filesystem::remove(dataDir() / "config.cache.json.sig");
      if (c.signature) spit(dataDir() / "config.cache.json.sig", *c.signature);
      const auto cached = readCachedConfig(path);
      EXPECT_EQ(cached.has_value(), !withKey || c.passesWithKey);
    }
  }
}

// A signed configuration older than the newest accepted one (the cache's, or the number kept beside
// it) is refused, from the server and at start; the built-in configuration's number sets no floor.
TEST_F(SignedConfig, OlderConfigurationsThanTheNewestAcceptedAreRefused) {
  struct Case {
    const char* name;
    int cached;  // the signed cache's configVersion
    int remote;
    const char* source;  // afterwards
    int version;         // afterwards
  };
  const Case cases[] = {
      {"older than the cache", 7, 3, "кэш", 7},
      {"as new as the cache", 7, 7, "сайт", 7},
      {"newer than the cache", 7, 8, "сайт", 8},
      {"older than the built-in only", 1, 3, "сайт", 3},
  };
  setReleaseKey(VESK_TEST_RELEASE_KEY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDir data;
    openLog("launcher.log");
    const std::string cache =
        "{\"configVersion\": " + std::to_string(c.cached) + R"(, "update": {"base": ")" + base() + R"("}})";
    spit(dataDir() / "config.cache.json", cache);
    spit(dataDir() / "config.cache.json.sig", signWith(cache, testKey(), std::to_string(c.cached)));
    body_ = "{\"configVersion\": " + std::to_string(c.remote) + "}";
    signature_ = signWith(body_, testKey(), std::to_string(c.remote));
    loadConfig();
    ASSERT_TRUE(fetchEnded());
    EXPECT_EQ(configSource(), c.source);
    EXPECT_EQ(cfg()->ConfigVersion, c.version);
    if (std::string(c.source) == "сайт") {
      EXPECT_EQ(slurp(dataDir() / "config.version"), std::to_string(c.remote)) << "kept beside the cache";
    } else {
      EXPECT_TRUE(logHas("отклонён: версия 3 старее принятой 7"));
    }
  }

  // The number kept beside the cache holds even when the cache is replaced by an older signed one.
  test::DataDir data;
  const auto path = dataDir() / "config.cache.json";
  spit(dataDir() / "config.version", "7");
  for (const int cached : {3, 7}) {
    const std::string cache = "{\"configVersion\": " + std::to_string(cached) + "}";
    spit(path, cache);
    spit(dataDir() / "config.cache.json.sig", signWith(cache, testKey(), std::to_string(cached)));
    EXPECT_EQ(readCachedConfig(path).has_value(), cached == 7) << cached;
  }
}

TEST_F(SignedConfig, AFetchedConfigurationNeverChangesTheKey) {
  setReleaseKey(VESK_TEST_RELEASE_KEY);
  const std::string doc = R"({"update": {"publicKey": "AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}})";
  EXPECT_EQ(parseConfig(&doc)->Update.PublicKey, VESK_TEST_RELEASE_KEY);
  setReleaseKey("");
  EXPECT_EQ(parseConfig(&doc)->Update.PublicKey, "") << "no key built in stays no key";
}

}  // namespace
}  // namespace vesk
