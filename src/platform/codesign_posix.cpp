// Linux programs carry no Authenticode signature: every file counts as not signed.
#include "platform/codesign.h"

namespace vesk {

std::string codeSigner(const std::filesystem::path&) { return {}; }

Result<std::string> trustedCodeSigner(const std::filesystem::path&) { return fail("файл не подписан"); }

}  // namespace vesk
