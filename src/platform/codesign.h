#pragma once
// Authenticode signatures of executables: who signed one, and whether Windows trusts it
// (codesign_windows.cpp; codesign_posix.cpp, where programs carry no such signature).
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace vesk {

// The certificate that made a signature: its subject and its issuer in the form "C=…, O=…, CN=…",
// and its public key (the encoded SubjectPublicKeyInfo, as hexadecimal text).
struct CodeSigner {
  std::string subject;
  std::string issuer;
  std::string publicKey;
  bool operator==(const CodeSigner&) const = default;
};

// The signer of the file's embedded Authenticode signature; none when the file carries no
// signature at all (always on Linux), an error when the file cannot be read or carries a
// signature that cannot be decoded. Whether the signature holds is not looked at here:
// trustedCodeSigner says that.
[[nodiscard]] Result<std::optional<CodeSigner>> codeSigner(const std::filesystem::path& file);

// The signer as codeSigner gives it, when the file's Authenticode signature matches its bytes and
// its certificate chains to a root the system trusts. Checked without the network (no revocation
// lists, no downloads), so that an update never waits for one. The error says what failed, in
// Russian; on Linux it is always "файл не подписан".
[[nodiscard]] Result<CodeSigner> trustedCodeSigner(const std::filesystem::path& file);

}  // namespace vesk
