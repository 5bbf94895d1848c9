// Linux programs carry no Authenticode signature: every file counts as not signed.
#include "platform/codesign.h"

namespace vesk {

Result<std::optional<CodeSigner>> codeSigner(const std::filesystem::path&) { return std::nullopt; }

Result<CodeSigner> trustedCodeSigner(const std::filesystem::path&) { return fail("файл не подписан"); }

}  // namespace vesk
