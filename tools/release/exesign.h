#pragma once
// Authenticode signatures of the launcher's executable, made and checked through osslsigncode
// (docs/releasing.md): SHA-256, what Windows shows the player as the publisher.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace vesk {

// Signs the executable in place. cert holds the code-signing certificate followed by the chain
// above it (PEM), key its private key (PEM); a timestamp server (RFC 3161), when given, keeps the
// signature valid after the certificate expires. Returns the signer.
[[nodiscard]] Result<std::string> signExe(const std::filesystem::path& cert, const std::filesystem::path& key,
                                          const std::string& timestampURL, const std::filesystem::path& file);

// Checks that the executable's signature matches its bytes and chains to a root in roots (PEM), or
// to one of the system's roots when roots is empty. Returns the signer: the subject of the signing
// certificate, as "C=…, O=…, CN=…".
[[nodiscard]] Result<std::string> verifyExe(const std::filesystem::path& file, const std::filesystem::path& roots);

}  // namespace vesk
