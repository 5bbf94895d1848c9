#include "warp/warp.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "app/log.h"
#include "net/address.h"
#include "net/http.h"
#include "platform/files.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace vesk {
namespace {

// Tried in this order; the first version that registers ends the loop in loadOrRegisterWarp.
constexpr std::array<const char*, 3> kApiVersions = {"v0a2158", "v0a1922", "v0a884"};
constexpr std::string_view kDefaultApi = "https://api.cloudflareclient.com";
// The WARP servers' widely published WireGuard public key, for answers that name no peer.
constexpr std::string_view kBuiltinPeerKey = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";

std::filesystem::path warpPath() { return dataDir() / "warp.json"; }

std::mutex gApiLock;
std::string gApi;  // empty: kDefaultApi

std::string apiBase() {
  std::string base;
  {
    std::lock_guard lock(gApiLock);
    // Copied under the lock, so the trimming below works on a private string while setWarpApi may
    // replace gApi.
    base = gApi.empty() ? std::string(kDefaultApi) : gApi;
  }
  while (base.ends_with('/')) base.pop_back();
  // registerWarp adds its own slash before the version, so a base with trailing slashes still
  // gives a single one there.
  return base;
}

struct KeyPair {
  std::string privateKey;  // base64
  std::string publicKey;   // base64
};

// These deleters let unique_ptr release the OpenSSL handles on every return path of newX25519.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OpenSSL draws the private key from the system's random source.
Result<KeyPair> newX25519() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  // Must start as null: EVP_PKEY_keygen then allocates the key and leaves its ownership to the
  // caller, which key takes over below.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return fail("не удалось создать ключ X25519");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::array<unsigned char, 32> priv{}, pub{};
  // The lengths go in as buffer sizes and come back as the number of bytes written, which is what
  // gets encoded.
  size_t privLen = priv.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1)
    return fail("не удалось создать ключ X25519");
  auto text = [](const std::array<unsigned char, 32>& raw, size_t len) {
    return base64(std::string_view(reinterpret_cast<const char*>(raw.data()), len));
  };
  return KeyPair{text(priv, privLen), text(pub, pubLen)};
}

// "2006-01-02T15:04:05.000Z" in UTC.
std::string tosStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // Splits the instant into whole days and the rest of the day: 90'061'005 ms is day 1 plus
  // 3'661'005 ms, printed as 1970-01-02T01:01:01.005Z.
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::array<JsonField, 8> accountFields(WarpAccount& a) {
  return {{
      {"private_key", into(a.PrivateKey)},
      {"peer_public_key", into(a.PeerPublic)},
      {"address_v4", into(a.AddressV4)},
      {"address_v6", into(a.AddressV6)},
      {"reserved", into(a.Reserved)},
      {"id", into(a.ID)},
      {"token", into(a.Token)},
      {"created", into(a.Created)},
  }};
}

Json toJson(const WarpAccount& a) { return writeRecord(a, accountFields); }

Result<WarpAccount> parseAccount(const std::string& text) {
  const Json doc = VESK_TRY(parseJson(text));
  WarpAccount a;
  VESK_TRY(readObject(doc, accountFields(a)));
  return a;
}

// The members of a registration answer that the launcher uses.
struct RegAnswer {
  std::string ID, Token, ClientID, PeerKey, V4, V6;
};

Result<RegAnswer> parseAnswer(const std::string& body) {
  const Json doc = VESK_TRY(parseJson(body));
  RegAnswer ans;
  // Only the first peer supplies the key, even if its key is empty. Later peers are still decoded,
  // so a wrong kind in one of them fails the whole answer.
  bool firstPeer = true;
  auto readPeers = [&](const Json& v) -> Result<> {
    // A null list leaves PeerKey empty, and registerWarp then falls back to the built-in key.
    if (v.is_null()) return {};
    if (!v.is_array()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into a list");
    for (const Json& peer : v) {
      std::string key;
      const std::array<JsonField, 1> f{{{"public_key", into(key)}}};
      VESK_TRY(readObject(peer, f));
      if (firstPeer) ans.PeerKey = key;
      firstPeer = false;
    }
    return {};
  };
  const std::array<JsonField, 3> top{{
      {"id", into(ans.ID)},
      {"token", into(ans.Token)},
      {"config", intoObject({{"client_id", into(ans.ClientID)},
                             {"peers", readPeers},
                             {"interface", intoObject({{"addresses", intoObject({{"v4", into(ans.V4)},
                                                                                  {"v6", into(ans.V6)}})}})}})},
  }};
  VESK_TRY(readObject(doc, top));
  return ans;
}

// A WireGuard key: 32 bytes in standard Base64. The routing core refuses anything else, and
// with it the whole probe or tunnel.
bool wireGuardKey(const std::string& text) {
  // The decoded length is checked, not the text's: valid Base64 of 31 or 33 bytes is refused too.
  const auto raw = unbase64(text);
  return raw && raw->size() == 32;
}

// What the routing core needs of an account, as a reason short enough to be shown whole.
Result<> usable(const WarpAccount& a, const std::string& source) {
  if (!wireGuardKey(a.PrivateKey)) return fail(source + ": закрытый ключ повреждён");
  if (!wireGuardKey(a.PeerPublic)) return fail(source + ": ключ сервера повреждён");
  if (!isIPv4(a.AddressV4)) return fail(source + ": адрес не IPv4");
  if (!a.AddressV6.empty() && !isIPv6(a.AddressV6)) return fail(source + ": адрес IPv6 повреждён");
  if (a.Reserved.size() != 3 || std::ranges::any_of(a.Reserved, [](int64_t b) { return b < 0 || b > 255; }))
    return fail(source + ": reserved не из трёх байтов");
  return {};
}

}  // namespace

void setWarpApi(std::string base) {
  std::lock_guard lock(gApiLock);
  gApi = std::move(base);
}

Result<WarpAccount> readWarpAccount(const std::string& text) {
  WarpAccount account = VESK_TRY(parseAccount(text));
  VESK_TRY(usable(account, "warp.json"));
  return account;
}

Result<WarpAccount> loadOrRegisterWarp() {
  if (auto bytes = readFile(warpPath())) {
    if (auto account = parseAccount(*bytes); account && !account->PrivateKey.empty() && !account->AddressV4.empty())
      return readWarpAccount(*bytes);
  }
  Error last;
  for (const char* version : kApiVersions) {
    auto account = registerWarp(version);
    if (account) {
      (void)writeFileAtomic(warpPath(), dumpJson(toJson(*account), 2), std::filesystem::perms(0600));
      logf("warp: зарегистрирован аккаунт {} (api {})", account->ID, version);
      return account;
    }
    logf("warp: регистрация {}: {}", version, account.error().text);
    last = account.error();
  }
  return std::unexpected(last);
}

Result<WarpAccount> registerWarp(const std::string& version) {
  // The pair belongs to this attempt alone. The private half stays local and goes into the account
  // only after the server has answered.
  const auto keys = VESK_TRY(newX25519());

  // nlohmann::json keeps its members sorted, which gives the alphabetical order.
  const nlohmann::json body{{"fcm_token", ""}, {"install_id", ""},   {"key", keys.publicKey},
                            {"locale", "ru_RU"}, {"model", "PC"},   {"tos", tosStamp(std::chrono::system_clock::now())},
                            {"type", "Android"}};
  HttpClient client({.timeout = std::chrono::seconds(15), .proxyPort = {}, .followRedirects = false, .http2 = false,
                     .tls12Only = true});
  HttpRequest request;
  request.method = "POST";
  request.url = apiBase() + "/" + version + "/reg";
  request.headers = {{"User-Agent", "okhttp/3.12.1"},
                     {"CF-Client-Version", "a-6.30-3596"},
                     {"Content-Type", "application/json; charset=UTF-8"}};
  request.body = dumpJson(body);
  request.maxBody = 1'048'576;
  const HttpResponse response = VESK_TRY(client.send(request));
  // Redirects are off, so a 3xx answer ends here as an error as well. The message quotes at most
  // the first 200 bytes of the body.
  if (response.status != 200)
    return fail(fmt::format("HTTP {}: {}", response.status, trimSpace(std::string_view(response.body).substr(0, 200))));

  const RegAnswer answer = VESK_TRY(parseAnswer(response.body));
  // The IPv4 address is the one member the answer must have; a missing peer key or client_id has a
  // fallback below, and an empty IPv6 address is left out of the endpoint.
  if (answer.V4.empty()) return fail("пустой ответ регистрации WARP");

  WarpAccount a;
  a.PrivateKey = keys.privateKey;
  a.PeerPublic = answer.PeerKey.empty() ? std::string(kBuiltinPeerKey) : answer.PeerKey;
  a.AddressV4 = answer.V4;
  a.AddressV6 = answer.V6;
  // Stays in force when client_id is missing, is not Base64 or decodes to fewer than three bytes.
  a.Reserved = {0, 0, 0};
  // The first three decoded bytes become reserved: "AQID" gives {1, 2, 3}. The casts matter where
  // char is signed, since byte 255 would otherwise become -1 and fail the range check in usable.
  if (auto id = unbase64(answer.ClientID); id && id->size() >= 3)
    a.Reserved = {static_cast<unsigned char>((*id)[0]), static_cast<unsigned char>((*id)[1]),
                  static_cast<unsigned char>((*id)[2])};
  a.ID = answer.ID;
  a.Token = answer.Token;
  a.Created = rfc3339(std::chrono::system_clock::now());
  // The same test that a loaded file must pass, made before the caller saves the account, so a
  // malformed answer does not reach warp.json.
  VESK_TRY(usable(a, "регистрация WARP"));
  return a;
}

std::string warpEndpointJSON(const WarpAccount& account, const std::string& tag, const std::string& address,
                             int64_t port) {
  // A /32 or /128 prefix covers exactly one address, the device's own.
  nlohmann::json addresses = nlohmann::json::array({account.AddressV4 + "/32"});
  // Without this test an account with no IPv6 address would put a bare "/128" in the list.
  if (!account.AddressV6.empty()) addresses.push_back(account.AddressV6 + "/128");
  // The two allowed_ips prefixes have length zero, so they match every IPv4 and every IPv6
  // destination.
  const nlohmann::json peer{{"address", address},
                            {"allowed_ips", nlohmann::json::array({"0.0.0.0/0", "::/0"})},
                            {"persistent_keepalive_interval", 25},
                            {"port", port},
                            {"public_key", account.PeerPublic},
                            {"reserved", account.Reserved}};
  // array() keeps a single peer a list; plain braces around one JSON value may be taken as a copy
  // of that value.
  const nlohmann::json endpoint{{"address", addresses},        {"mtu", 1280},
                                {"peers", nlohmann::json::array({peer})}, {"private_key", account.PrivateKey},
                                {"system", false},               {"tag", tag},
                                {"type", "wireguard"}};
  return dumpJson(endpoint);
}

}  // namespace vesk
