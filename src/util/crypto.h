#pragma once
// Base64 and the Ed25519 signatures that vouch for the update server's documents (OpenSSL EVP).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk {

// Standard alphabet with "=" fill.
std::string base64(std::string_view raw);
// The SHA-256 digest of the bytes in lower-case hex.
std::string sha256Hex(std::string_view bytes);
// Standard alphabet with "=" fill and nothing else; nullopt for any other text.
std::optional<std::string> unbase64(std::string_view text);

struct ReleaseKey {
  std::string privatePem;  // PKCS#8 PEM, for the release tool's key file
  std::string publicKey;   // Base64 of the 32-byte public key, as the built-in configuration holds it
};

Result<ReleaseKey> newReleaseKey();
// The Base64 public key that belongs to a PEM private key.
Result<std::string> publicKeyOf(std::string_view privatePem);
// The Base64 signature of the exact bytes.
Result<std::string> signDocument(std::string_view bytes, std::string_view privatePem);
// No error when signature (Base64; white space around it ignored) is publicKey's signature of bytes.
Result<> verifyDocument(std::string_view bytes, std::string_view signature, std::string_view publicKey);

// Release signatures cover a line naming the document's kind (its file name: "config.json",
// "latest.json", "latest.yml") and version, then the document's bytes: a signature over one kind
// or version never passes for another, and a bare signature of the bytes passes for none.
Result<std::string> signRelease(std::string_view kind, std::string_view version, std::string_view bytes,
                                std::string_view privatePem);
Result<> verifyRelease(std::string_view kind, std::string_view version, std::string_view bytes,
                       std::string_view signature, std::string_view publicKey);

}  // namespace vesk
