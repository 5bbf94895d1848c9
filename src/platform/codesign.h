#pragma once
// Authenticode signatures of executables: who signed one, and whether Windows trusts it
// (codesign_windows.cpp; codesign_posix.cpp, where programs carry no such signature).
#include <filesystem>
#include <string>

#include "util/result.h"

namespace vesk {

// The subject of the certificate that made the file's embedded Authenticode signature, in the
// form "C=…, O=…, CN=…"; empty when the file carries none, and always on Linux. Whether the
// signature holds is not looked at here: trustedCodeSigner says that.
std::string codeSigner(const std::filesystem::path& file);

// The signer as codeSigner gives it, when the file's Authenticode signature matches its bytes and
// its certificate chains to a root the system trusts. Checked without the network (no revocation
// lists, no downloads), so that an update never waits for one. The error says what failed, in
// Russian; on Linux it is always "файл не подписан".
[[nodiscard]] Result<std::string> trustedCodeSigner(const std::filesystem::path& file);

}  // namespace vesk
