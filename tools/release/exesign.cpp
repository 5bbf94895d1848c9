#include "exesign.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "scratch.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// What UAC shows as the program's name when it asks to run core mode elevated.
constexpr const char* kProgramName = "Vesk Launcher";

// args must not be empty: its first element is the subcommand, and it labels the error. A tool
// that did not start and a tool that ran and failed give different messages, and only the second
// carries the tool's output.
Result<> osslsigncode(const std::vector<std::string>& args) {
  auto run = runHidden("osslsigncode", args);
  if (!run) return fail("osslsigncode не запускается (его ставит scripts/setup): " + run.error().text);
  if (run->exitCode != 0) return fail("osslsigncode " + args.front() + ":\n" + trimSpace(run->output));
  return {};
}

// The subject of the certificate that made the executable's signature, read from the signature
// itself (PKCS#7), in the order and form Windows gives it.
Result<std::string> signerOf(const fs::path& file) {
  const ScratchDir scratch;
  if (scratch.path().empty()) return fail("не удалось создать временную папку");
  const fs::path pem = scratch.path() / "signature.pem";
  if (auto r = osslsigncode({"extract-signature", "-pem", "-in", file.string(), "-out", pem.string()}); !r)
    return std::unexpected(r.error());
  auto text = readFile(pem);
  if (!text) return std::unexpected(text.error());
  // This BIO reads text's buffer without copying it, so text has to outlive it.
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                     BIO_free);
  const std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr),
                                                         PKCS7_free);
  if (!p7) return fail(file.string() + ": подпись не читается");
  // The get0 call hands over a new stack whose certificates still belong to p7. Hence
  // sk_X509_free, which frees the stack alone; sk_X509_pop_free would release the certificates a
  // second time. Being declared after p7, the stack is also destroyed before it.
  const std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>
      signers(PKCS7_get0_signers(p7.get(), nullptr, 0), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!signers || sk_X509_num(signers.get()) < 1) return fail(file.string() + ": в подписи нет сертификата подписавшего");
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // Dropping ESC_MSB leaves non-ASCII letters as UTF-8; with it, each of their bytes would be
  // printed as a backslash and two hex digits.
  constexpr unsigned long kFlags = ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  X509_NAME_print_ex(out.get(), X509_get_subject_name(sk_X509_value(signers.get(), 0)), 0,
                     kFlags | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN);
  char* data = nullptr;
  // data points into the BIO's own memory and has no terminating zero, so the string is copied out
  // by length before out is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Result<std::string> signExe(const fs::path& cert, const fs::path& key, const std::string& timestampURL,
                            const fs::path& file) {
  // osslsigncode writes a new file; it replaces the executable only once it is complete.
  fs::path out = file;
  // Appended to the full name, "a.exe" gives "a.exe.signing" in the same folder, which keeps the
  // later rename within one filesystem.
  out += ".signing";
  std::error_code ec;
  fs::remove(out, ec);
  std::vector<std::string> args{"sign", "-h", "sha256", "-certs", cert.string(), "-key", key.string(), "-n",
                                kProgramName};
  if (!timestampURL.empty()) args.insert(args.end(), {"-ts", timestampURL});
  args.insert(args.end(), {"-in", file.string(), "-out", out.string()});
  if (auto r = osslsigncode(args); !r) {
    fs::remove(out, ec);
    return std::unexpected(r.error());
  }
  // The rename puts a new file in place of the old one, so the mode is copied first; otherwise the
  // executable bit could be lost.
  fs::permissions(out, fs::status(file, ec).permissions(), ec);
  if (fs::rename(out, file, ec); ec) return fail(file.string() + ": " + ec.message());
  return signerOf(file);
}

Result<std::string> verifyExe(const fs::path& file, const fs::path& roots) {
  std::vector<std::string> args{"verify", "-in", file.string()};
  if (!roots.empty()) args.insert(args.end(), {"-CAfile", roots.string()});
  // The signer is read only after verification has passed, so a caller never gets a name from a
  // signature that osslsigncode rejected.
  if (auto r = osslsigncode(args); !r) return std::unexpected(r.error());
  return signerOf(file);
}

}  // namespace vesk
