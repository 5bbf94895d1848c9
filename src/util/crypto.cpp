/*
 * Wraps OpenSSL's EVP calls for Base64, SHA-256 and Ed25519 keys and signatures. Private keys come
 * in as PEM text, while public keys and signatures travel as Base64 and are decoded and measured
 * before OpenSSL sees them. signRelease and verifyRelease put the same header before a document
 * and hand the result to signDocument and verifyDocument, so both sides must build it alike. No
 * state is kept between calls.
 */
#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "util/strings.h"

namespace vesk {
namespace {

// Ed25519 fixes both sizes, so any other length means damaged input.
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// These deleters let unique_ptr release OpenSSL objects on every return path, so the early
// failures below need no cleanup of their own.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Copies nothing: the pointer lasts as long as the text behind the view and has no terminating
// zero, so the length must go with it.
const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<Pkey> readPrivateKey(std::string_view pem) {
  // The BIO reads pem in place, so the text must stay alive until the key has been parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // One test covers a failed BIO, unreadable PEM and a valid key of another type, such as RSA.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("файл ключа не содержит ключ Ed25519");
  return key;
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::array<unsigned char, kKeySize> pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != kKeySize)
    return fail("не удалось прочитать открытый ключ");
  return base64(std::string_view(reinterpret_cast<const char*>(pub.data()), len));
}

}  // namespace

// An empty result means that the digest failed; empty input still gives 64 hex digits.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string base64(std::string_view raw) {
  // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock
  // appends. A 32-byte key needs 4 * 11 + 1 = 45, and the resize below cuts it to 44.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(raw), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // With at least four characters left, the size() - 2 below cannot wrap round.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i >= text.size() - 2) {
      // "=" counts only in the last two places, and nothing else may follow it: "AA==" passes,
      // "AA=A" does not. The check comes first because EVP_DecodeBlock itself tolerates white
      // space at the ends.
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts fill as zero bytes. The 44 characters of a 32-byte key decode to 33,
  // and taking off the one "=" leaves 32.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<ReleaseKey> newReleaseKey() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return fail("не удалось создать ключ Ed25519");
  // Takes ownership of the generated key before anything else can fail.
  Pkey key(raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is named, so the PEM holds the private key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("не удалось записать ключ Ed25519");
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the result before the BIO is
  // freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pub = VESK_TRY(rawPublicKey(key.get()));
  return ReleaseKey{std::string(data, static_cast<size_t>(len)), std::move(pub)};
}

Result<std::string> publicKeyOf(std::string_view privatePem) {
  const Pkey key = VESK_TRY(readPrivateKey(privatePem));
  return rawPublicKey(key.get());
}

Result<std::string> signDocument(std::string_view bytes, std::string_view privatePem) {
  const Pkey key = VESK_TRY(readPrivateKey(privatePem));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::array<unsigned char, kSignatureSize> sig{};
  size_t len = sig.size();
  // Ed25519 signs the message itself: no digest is named and it takes one call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, bytesOf(bytes), bytes.size()) != 1)
    return fail("не удалось подписать");
  return base64(std::string_view(reinterpret_cast<const char*>(sig.data()), len));
}

Result<> verifyDocument(std::string_view bytes, std::string_view signature, std::string_view publicKey) {
  // Trimmed first because unbase64 refuses white space, such as the newline at the end of a file.
  const auto rawKey = unbase64(trimSpace(publicKey));
  if (!rawKey || rawKey->size() != kKeySize) return fail("ключ выпусков повреждён");
  const auto rawSig = unbase64(trimSpace(signature));
  if (!rawSig || rawSig->size() != kSignatureSize) return fail("подпись повреждена");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(*rawKey), rawKey->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("ключ выпусков повреждён");
  // Only 1 means a match; 0 is a wrong signature and a negative value an error, so testing for
  // non-zero would accept errors.
  if (EVP_DigestVerify(md.get(), bytesOf(*rawSig), rawSig->size(), bytesOf(bytes), bytes.size()) != 1)
    return fail("подпись не подходит");
  return {};
}

namespace {
std::string releaseMessage(std::string_view kind, std::string_view version, std::string_view bytes) {
  std::string message = "vesk-release ";
  message.append(kind).append(" ").append(version).append("\n").append(bytes);
  return message;
}
}  // namespace

Result<std::string> signRelease(std::string_view kind, std::string_view version, std::string_view bytes,
                                std::string_view privatePem) {
  return signDocument(releaseMessage(kind, version, bytes), privatePem);
}

Result<> verifyRelease(std::string_view kind, std::string_view version, std::string_view bytes,
                       std::string_view signature, std::string_view publicKey) {
  // The kind and version are the caller's, so a signature made for another of either fails as one
  // that does not match.
  return verifyDocument(releaseMessage(kind, version, bytes), signature, publicKey);
}

}  // namespace vesk
