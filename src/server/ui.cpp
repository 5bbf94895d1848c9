#include "server/ui.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <stdexcept>

namespace vesk {
namespace {

int gPort = 0;
std::string gToken;

// The browser may take long to start on a busy machine.
constexpr auto kCodeLife = std::chrono::minutes(2);
std::mutex gCodeLock;
std::string gCode;
std::chrono::steady_clock::time_point gCodeMade;

std::mutex gContactLock;
// Starts at the process start, so that a launcher without a window counts as in use for a while.
std::chrono::steady_clock::time_point gContact = std::chrono::steady_clock::now();

bool sameToken(std::string_view given, std::string_view want) {
  return !want.empty() && given.size() == want.size() &&
         CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace

int uiPort() { return gPort; }
const std::string& uiToken() { return gToken; }

void setUIAddress(int port, std::string token) {
  gPort = port;
  gToken = std::move(token);
}

std::string randToken() {
  std::array<unsigned char, 16> bytes{};
  // A guessable token would open the API to every local program: no fallback source.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("ui: нет источника случайных чисел");
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

bool tokenAccepted(std::string_view header, std::string_view query) {
  return sameToken(header, gToken) || sameToken(query, gToken);
}

std::string newPageCode() {
  std::string code = randToken();
  std::lock_guard lock(gCodeLock);
  gCode = code;
  gCodeMade = std::chrono::steady_clock::now();
  return code;
}

std::optional<std::string> redeemPageCode(std::string_view code) {
  std::lock_guard lock(gCodeLock);
  if (!sameToken(code, gCode) || std::chrono::steady_clock::now() - gCodeMade > kCodeLife) return std::nullopt;
  gCode.clear();
  return gToken;
}

std::chrono::steady_clock::time_point lastContact() {
  std::lock_guard lock(gContactLock);
  return gContact;
}

void touchContact() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(gContactLock);
  gContact = now;
}

}  // namespace vesk
