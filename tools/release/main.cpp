// vesk-release: the community admin's tool for publishing a launcher release or a configuration
// (docs/releasing.md). keygen makes the release key; sign checks a document and writes its ".sig";
// verify checks a ".sig" against the key the launcher carries; check runs the document check alone;
// sign-exe and verify-exe make and check the executable's Authenticode signature.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "exesign.h"
#include "scratch.h"
#include "config/config.h"
#include "platform/files.h"
#include "util/crypto.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "vesk-release keygen [-key release.key]\n"
    "    создаёт ключ выпусков (файл с правами 0600) и печатает открытый ключ для update.publicKey\n"
    "vesk-release check [-core sing-box] FILE\n"
    "    проверяет config.json, latest.json или latest.yml так, как их прочтёт лаунчер;\n"
    "    с -core ещё и каждый узел конфигурации — командой check этого ядра маршрутизации\n"
    "vesk-release sign [-key release.key] [-core sing-box] FILE\n"
    "    проверяет FILE и записывает его подпись в FILE.sig\n"
    "vesk-release verify [-pub КЛЮЧ] FILE\n"
    "    проверяет FILE.sig открытым ключом (по умолчанию ключом из config/builtin.json)\n"
    "vesk-release sign-exe -cert CERT -signkey KEY [-ts URL] FILE\n"
    "    подписывает исполняемый файл Authenticode (SHA-256) через osslsigncode: CERT — сертификат\n"
    "    для подписи кода с цепочкой над ним (PEM), KEY — его закрытый ключ (PEM), URL — сервер\n"
    "    меток времени (RFC 3161)\n"
    "vesk-release verify-exe [-ca ROOTS] FILE\n"
    "    проверяет подпись Authenticode файла (до корня из ROOTS, PEM, или до системного) и печатает\n"
    "    подписавшего\n";

// Exit status 2 means a wrong command line; failures of a command itself give 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Returns the exit status, so a command can report and leave in one statement.
int failWith(const std::string& text) {
  std::fprintf(stderr, "vesk-release: %s\n", text.c_str());
  return 1;
}

// The private key is created with owner-only access and never replaces an existing file.
int keygen(const std::string& keyFile) {
  auto key = newReleaseKey();
  if (!key) return failWith(key.error().text);
  // The private key is saved before anything is printed, so a public key never appears for a
  // private key that failed to reach the disk. The key alone goes to stdout and the advice to
  // stderr, which lets a script redirect just the key.
  if (auto written = writeNewFile(keyFile, key->privatePem, 0600); !written) return failWith(written.error().text);
  std::printf("%s\n", key->publicKey.c_str());
  std::fprintf(stderr,
               "Закрытый ключ: %s — храните его вне репозитория и сервера.\n"
               "Открытый ключ (строка выше) впишите в config/builtin.json как update.publicKey.\n",
               keyFile.c_str());
  return 0;
}

// Prints the check's problems for these bytes; true when there are none.
bool checkBytes(const fs::path& file, std::string_view bytes, const fs::path& core) {
  // Only the last path component is passed, because the document's type is chosen by its name:
  // "out/latest.json" is checked as "latest.json", and "out/my.json" as a configuration.
  const auto problems = checkDocument(file.filename().string(), bytes, core);
  for (const Problem& p : problems)
    std::fprintf(stderr, "%s: %s%s%s\n", file.string().c_str(), p.path.c_str(), p.path.empty() ? "" : ": ",
                 p.text.c_str());
  return problems.empty();
}

// The problems are already printed by checkBytes, so a rejected document just returns 1, with no
// further message.
int check(const fs::path& file, const fs::path& core) {
  auto bytes = readFile(file);
  if (!bytes) return failWith(file.string() + ": " + bytes.error().text);
  if (!checkBytes(file, *bytes, core)) return 1;
  std::printf("%s: проверено\n", file.string().c_str());
  return 0;
}

// The file is read once: the bytes checked are the bytes signed, whatever the file does meanwhile.
int sign(const std::string& keyFile, const fs::path& core, const fs::path& file) {
  auto bytes = readFile(file);
  if (!bytes) return failWith(file.string() + ": " + bytes.error().text);
  // The check comes before the private key is read, so a rejected document leaves both the key and
  // any existing ".sig" untouched.
  if (!checkBytes(file, *bytes, core)) return failWith(file.string() + ": не подписан");
  auto key = readFile(keyFile);
  if (!key) return failWith(keyFile + ": " + key.error().text);
  // Kind and version are derived from the name and the bytes, and verify derives them again the
  // same way. The file therefore has to keep a name of the same kind: "latest.json" renamed to
  // "old.json" would be taken for a configuration, and its signature would no longer match.
  const SignedAs as = signedAs(file.filename().string(), *bytes);
  auto signature = signRelease(as.kind, as.version, *bytes, *key);
  if (!signature) return failWith(signature.error().text);
  fs::path sigFile = file;
  // Appending keeps the extension: "latest.json" gives "latest.json.sig", so the signatures of
  // "latest.json" and "latest.yml" stay apart. verify builds the same name.
  sigFile += ".sig";
  if (auto r = writeFileAtomic(sigFile, *signature + "\n"); !r) return failWith(r.error().text);
  std::printf("%s: подписан\n", sigFile.string().c_str());
  return 0;
}

// Taken by value because the built-in key may be put in its place. A key given with -pub wins, and
// the command stops before reading any file if neither is there. The document check is not run
// here: the result speaks of the signature alone.
int verify(std::string publicKey, const fs::path& file) {
  if (publicKey.empty()) publicKey = releaseKey();
  if (publicKey.empty()) return failWith("в config/builtin.json нет update.publicKey; укажите ключ: -pub КЛЮЧ");
  auto bytes = readFile(file);
  if (!bytes) return failWith(file.string() + ": " + bytes.error().text);
  fs::path sigFile = file;
  sigFile += ".sig";
  auto signature = readFile(sigFile);
  if (!signature) return failWith(sigFile.string() + ": " + signature.error().text);
  const SignedAs as = signedAs(file.filename().string(), *bytes);
  if (auto ok = verifyRelease(as.kind, as.version, *bytes, *signature, publicKey); !ok)
    return failWith(file.string() + ": " + ok.error().text);
  std::printf("%s: подпись верна\n", file.string().c_str());
  return 0;
}

// The publisher printed is the one read back from the signed file, which lets the admin see at
// once whether the intended certificate was used.
int signExecutable(const fs::path& cert, const fs::path& key, const std::string& timestampURL, const fs::path& file) {
  auto signer = signExe(cert, key, timestampURL, file);
  if (!signer) return failWith(file.string() + ": " + signer.error().text);
  std::printf("%s: подписан, издатель: %s\n", file.string().c_str(), signer->c_str());
  return 0;
}

int verifyExecutable(const fs::path& file, const fs::path& roots) {
  auto signer = verifyExe(file, roots);
  if (!signer) return failWith(file.string() + ": подпись не прошла проверку: " + signer.error().text);
  std::printf("%s: подпись верна, издатель: %s\n", file.string().c_str(), signer->c_str());
  return 0;
}

// Dispatches one command and returns the process's exit status. Flags come in name and value pairs
// between the command and the file; the table holds their defaults. One table serves all commands,
// so a known flag that a command does not use is accepted and ignored.
int run(std::vector<std::string> args) {
  if (args.empty()) return usage();
  const std::string command = args.front();
  args.erase(args.begin());
  std::map<std::string, std::string> flags{{"-key", "release.key"}, {"-pub", ""},     {"-core", ""}, {"-cert", ""},
                                           {"-signkey", ""},         {"-ts", ""},      {"-ca", ""}};
  // Consumes pairs from the front until something is not a known flag. For "sign -key k.pem
  // latest.json" the command is already removed, one pass takes "-key k.pem", and "latest.json"
  // remains. A repeated flag keeps its last value. An unknown flag, or a flag placed after the
  // file, stays in args and makes the count below wrong, which leads to the usage text.
  while (args.size() >= 2 && flags.contains(args[0])) {
    flags[args[0]] = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // keygen is the one command without a file, so it is matched before exactly one remaining
  // argument is required.
  if (command == "keygen" && args.empty()) return keygen(flags["-key"]);
  if (args.size() != 1) return usage();
  if (command == "check") return check(args[0], flags["-core"]);
  if (command == "sign") return sign(flags["-key"], flags["-core"], args[0]);
  if (command == "verify") return verify(flags["-pub"], args[0]);
  // Without both -cert and -signkey no branch matches, and control falls to the usage text at the
  // end, as for an unknown command.
  if (command == "sign-exe" && !flags["-cert"].empty() && !flags["-signkey"].empty())
    return signExecutable(flags["-cert"], flags["-signkey"], flags["-ts"], args[0]);
  if (command == "verify-exe") return verifyExecutable(args[0], flags["-ca"]);
  return usage();
}

}  // namespace
}  // namespace vesk

// argv[0], the program's name, is skipped, so the first element run sees is the command.
int main(int argc, char** argv) { return vesk::run(std::vector<std::string>(argv + 1, argv + argc)); }
