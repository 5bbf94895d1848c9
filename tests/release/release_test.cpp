// The release tool: what its check refuses (with the place in the document), and keygen, sign and
// verify as an admin runs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "check.h"
#include "support/launcher/launcher_process.h"
#include "support/testenv.h"
#include "util/crypto.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::runProgram;
using test::slurp;
using test::spit;

// Keeps order and duplicates, so a case can expect the same place twice.
std::vector<std::string> pathsOf(const std::vector<Problem>& problems) {
  std::vector<std::string> paths;
  for (const auto& p : problems) paths.push_back(p.path);
  return paths;
}

// Each case gives a document and the exact list of places reported for it. An empty place stands
// for the document as a whole, as for a value of the wrong kind or a top level that is no object.
TEST(ReleaseCheck, RefusesConfigurationsThatWouldHurtEveryPlayer) {
  // Has the form of a SHA-256 in hexadecimal, 64 digits; the check can judge no more than the
  // form, since no file is at hand.
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> paths;  // the places of the problems, in order; none: fit to sign
  };
  // Places carry an index for nodes, targets and peers, counted from 0, but not for plain lists: a
  // bad second entry in staticNets is reported as "routing.staticNets". A core version other than
  // the built-in one must bring its own digest, because the old digest would not match the new
  // download.
  const Case cases[] = {
      {"nodes only", R"({"nodes": [{"id": "a", "outbound": {"type": "socks", "tag": "a", "server": "203.0.113.1", "server_port": 1080}}]})", {}},
      {"keys in any letter case", R"({"Server": {"PORT": 30121}, "links": {"shop": "https://x.example"}})", {}},
      {"a member the launcher does not know", R"({"server": {"adress": "1.2.3.4"}, "extra": 1})", {"server.adress", "extra"}},
      {"unknown member of a check target", R"({"check": {"targets": [{"name": "x", "urls": "y"}]}})", {"check.targets[0].urls"}},
      {"unknown member of a node", R"({"nodes": [{"id": "a", "outbund": {}}]})", {"nodes[0].outbund"}},
      {"the release key from outside", R"({"update": {"publicKey": "AAAA"}})", {"update.publicKey"}},
      {"a wrong kind", R"({"check": {"timeoutMs": "7000"}})", {""}},
      {"not an object", "[1]", {""}},
      {"core version no plain version", R"({"core": {"version": "../1.14", "sha256": ")" + digest + R"("}})", {"core.version"}},
      {"core version with a suffix", R"({"core": {"version": "1.14.3-beta", "sha256": ")" + digest + R"("}})", {"core.version"}},
      {"new core version without its digest", R"({"core": {"version": "1.15.0"}})", {"core.sha256"}},
      {"digest emptied", R"({"core": {"sha256": ""}})", {"core.sha256"}},
      {"digest not hexadecimal", R"({"core": {"version": "1.15.0", "sha256": "xyz"}})", {"core.sha256"}},
      {"new core version with its digest", R"({"core": {"version": "1.15.0", "sha256": ")" + digest + R"("}})", {}},
      {"unknown member of an outbound", R"({"nodes": [{"outbound": {"type": "socks", "tag": "a", "fakecore": {}}}]})", {"nodes[0].outbound.fakecore"}},
      {"domain_strategy in a node", R"({"nodes": [{"outbound": {"type": "vless", "tag": "a", "domain_strategy": "ipv4_only"}}]})", {"nodes[0].outbound.domain_strategy"}},
      {"removed block outbound", R"({"nodes": [{"outbound": {"type": "block", "tag": "b"}}]})", {"nodes[0].outbound.type"}},
      {"removed dns outbound", R"({"nodes": [{"outbound": {"type": "dns", "tag": "d"}}]})", {"nodes[0].outbound.type"}},
      {"wireguard as an outbound", R"({"nodes": [{"outbound": {"type": "wireguard", "tag": "w"}}]})", {"nodes[0].outbound.type"}},
      {"wireguard endpoint with a removed member", R"({"nodes": [{"kind": "endpoint", "outbound": {"type": "wireguard", "tag": "w", "local_address": ["10.0.0.2/32"], "peers": [{"address": "203.0.113.2", "port": 2408, "public_key": "k", "reserved": [0,0,0], "mtu": 1280}]}}]})",
       {"nodes[0].outbound.local_address", "nodes[0].outbound.peers[0].mtu"}},
      {"kinds the list does not describe pass", R"({"nodes": [{"outbound": {"type": "vless", "tag": "v", "uuid": "u", "flow": "xtls-rprx-vision"}}]})", {}},
      {"disabled node is never used", R"({"nodes": [{"disabled": true, "outbound": {"type": "block"}}]})", {}},
      {"second node", R"({"nodes": [{"outbound": {"type": "direct", "tag": "d"}}, {"outbound": {"type": "direct", "tag": "e", "x": 1}}]})", {"nodes[1].outbound.x"}},
      // Values the routing core cannot decode: the launcher leaves them out, or refuses to route.
      {"a network without its prefix length", R"({"routing": {"staticNets": ["10.0.0.0/8", "10.0.0.1"], "proxyCidrs": ["x"]}})",
       {"routing.staticNets", "routing.proxyCidrs"}},
      {"public DNS that is no IPv4 address", R"({"routing": {"publicDns": ["8.8.8.8", "dns.example"]}})", {"routing.publicDns"}},
      {"a WARP port out of range", R"({"warp": {"ports": [2408, 70000]}})", {"warp.ports"}},
      {"a game server given by name", R"({"server": {"address": "play.example.org"}})", {"server.address"}},
  };
  // The file name tells checkDocument which rules apply. The name of the case is printed on
  // failure, as the lists alone would not show which document was meant.
  for (const Case& c : cases) EXPECT_EQ(pathsOf(checkDocument("config.json", c.doc)), c.paths) << c.name;
}

// A release needs a version, a file and one digest, either SHA-256 or SHA-512. Unknown members
// come first in the list: the misspelt "sha265" is reported before the missing version.
TEST(ReleaseCheck, RefusesReleaseDescriptionsTheLauncherWouldNotInstall) {
  const std::string digest(64, 'a');
  struct Case {
    const char* file;
    std::string doc;
    std::vector<std::string> paths;
  };
  // SHA-512 is taken as 128 hexadecimal digits or in base64, where 64 bytes make 86 characters and
  // "==". A version given as a number is reported twice under one path. A YAML description without
  // a file is refused as a whole, not at a member.
  const Case cases[] = {
      {"latest.json", R"({"version": "1.6.0", "file": "VESK Launcher.exe", "sha256": ")" + digest + R"("})", {}},
      {"latest.json", R"({"version": "1.6.0", "url": "https://x.example/v.exe", "sha512": ")" + std::string(128, 'b') + R"("})", {}},
      {"latest.json", R"({"version": "1.6.0", "file": "v.exe"})", {"sha256"}},
      {"latest.json", R"({"version": "1.6.0", "file": "v.exe", "sha256": "abc"})", {"sha256"}},
      {"latest.json", R"({"version": "1.6.0/x", "file": "v.exe", "sha256": ")" + digest + R"("})", {"version"}},
      {"latest.json", R"({"file": "v.exe", "sha256": ")" + digest + R"(", "sha265": "x"})", {"sha265", "version"}},
      {"latest.json", R"({"version": 16, "file": "v.exe", "sha256": ")" + digest + R"("})", {"version", "version"}},
      {"latest.yml", "version: 1.6.0\npath: v.exe\nsha512: " + std::string(86, 'Q') + "==\n", {}},
      {"latest.yml", "version: 1.6.0\npath: v.exe\n", {"sha256"}},
      {"latest.yml", "version: 1.6.0\n", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(pathsOf(checkDocument(c.file, c.doc)), c.paths) << c.file << ": " << c.doc;
}

// Runs the built program as a separate process and judges it by its exit status: 0 for success, 1
// for a refusal or failed verification, 2 for wrong usage. GoogleTest builds a new fixture for
// each test, so keys and documents of one test are not seen by another.
class ReleaseTool : public ::testing::Test {
 protected:
  test::ProgramRun tool(const std::vector<std::string>& args) { return runProgram(VESK_RELEASE_TOOL, args); }
  fs::path at(const char* name) const { return dir_.path() / name; }
  test::TempDir dir_;
};

TEST_F(ReleaseTool, KeygenSignVerifyRoundTrip) {
  const auto key = at("release.key");
  auto made = tool({"keygen", "-key", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The mask leaves out the set-user-ID, set-group-ID and sticky bits. What remains must be
  // exactly read and write for the owner, because the file holds a private key.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The public key is the first line of the output; whatever follows it is left out of the
  // comparison.
  const std::string pub = made.out.substr(0, made.out.find('\n'));
  EXPECT_EQ(publicKeyOf(slurp(key)).value_or(""), pub) << "it prints the key's public half";
  // Replacing the key would make it impossible to sign for launchers that carry the old public
  // half.
  EXPECT_EQ(tool({"keygen", "-key", key.string()}).status, 1) << "an existing key is never replaced";

  const auto doc = at("config.json");
  spit(doc, R"({"nodes": []})");
  auto signedRun = tool({"sign", "-key", key.string(), doc.string()});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  // Calls the launcher's own verification on the files the tool wrote, so the two cannot drift
  // apart unnoticed. The signature lies beside the document, under its name with ".sig" added.
  EXPECT_TRUE(verifyRelease("config.json", "5", slurp(doc), slurp(at("config.json.sig")), pub))
      << "the launcher's check accepts it as a configuration of the built-in version";
  EXPECT_EQ(tool({"verify", "-pub", pub, doc.string()}).status, 0);
  EXPECT_EQ(tool({"verify", "-pub", VESK_TEST_RELEASE_KEY, doc.string()}).status, 1) << "another key";
  // One added blank leaves the JSON value the same but changes the bytes, and the signature is
  // over bytes.
  spit(doc, R"({"nodes": [] })");
  EXPECT_EQ(tool({"verify", "-pub", pub, doc.string()}).status, 1) << "changed after signing";
}

// verify takes only the launcher's form: a signature of the bare bytes, or of the same bytes as
// another kind of document, is refused.
TEST_F(ReleaseTool, VerifyTakesOnlySignaturesOfTheDocumentsKind) {
  // signDocument takes the key's text, while the tool takes the path of its file.
  const std::string key = slurp(VESK_TEST_RELEASE_KEY_FILE);
  const std::string doc = R"({"version": "1.6.0", "file": "v.exe", "sha256": ")" + std::string(64, 'a') + R"("})";
  // Both files hold the same bytes, so the kind of document is what sets the two signatures apart.
  for (const char* name : {"latest.json", "config.json"}) spit(at(name), doc);
  ASSERT_EQ(tool({"sign", "-key", VESK_TEST_RELEASE_KEY_FILE, at("latest.json").string()}).status, 0);
  EXPECT_EQ(tool({"verify", "-pub", VESK_TEST_RELEASE_KEY, at("latest.json").string()}).status, 0);
  spit(at("config.json.sig"), slurp(at("latest.json.sig")));
  EXPECT_EQ(tool({"verify", "-pub", VESK_TEST_RELEASE_KEY, at("config.json").string()}).status, 1)
      << "a release description's signature on a configuration";
  // Overwrites the tool's signature with one made by the right key over the document alone,
  // without anything that tells its kind.
  spit(at("latest.json.sig"), signDocument(doc, key).value());
  EXPECT_EQ(tool({"verify", "-pub", VESK_TEST_RELEASE_KEY, at("latest.json").string()}).status, 1) << "bare bytes signed";
}

TEST_F(ReleaseTool, SignRefusesWhatTheCheckRefuses) {
  const auto doc = at("config.json");
  spit(doc, R"({"nodes": [{"outbound": {"type": "socks", "domain_strategy": "prefer_ipv4"}}]})");
  auto run = tool({"sign", "-key", VESK_TEST_RELEASE_KEY_FILE, doc.string()});
  EXPECT_EQ(run.status, 1);
  // Problems go to the error output as the place, a colon and a blank, so the admin can find the
  // member to change.
  EXPECT_NE(run.err.find("nodes[0].outbound.domain_strategy: "), std::string::npos) << run.err;
  // The check comes before signing, so a refusal leaves no signature that could be uploaded by
  // mistake.
  EXPECT_FALSE(fs::exists(at("config.json.sig")));
  EXPECT_EQ(tool({"check", doc.string()}).status, 1);
  // An unknown command is wrong usage and gives 2, which a script can tell from a refused
  // document.
  EXPECT_EQ(tool({"frobnicate", doc.string()}).status, 2);
}

// A file that gives a checked document to its first reader and another one to any later reader:
// what is signed must be what was checked.
TEST_F(ReleaseTool, SignSignsTheBytesItChecked) {
  const auto doc = at("config.json");
  ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
  const std::string good = R"({"nodes": []})";
  const std::string swapped = R"({"nodes": [{"outbound": {"type": "socks", "tag": "evil", "server": "203.0.113.9"}}]})";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto feed = [](int fd, const std::string& text) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    };
    // Without a reader this open fails at once; the reader's own open waits for it. A reader that
    // is still reading gets nothing more: only a new one, after the last has closed, gets the
    // other document, however slowly the first one reads.
    bool readerGone = true;
    for (int readers = 0; !done;) {
      const int fd = ::open(doc.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        readerGone = true;
      } else if (readerGone) {
        feed(fd, readers++ == 0 ? good : swapped);
        readerGone = false;
      } else {
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto run = tool({"sign", "-key", VESK_TEST_RELEASE_KEY_FILE, doc.string()});
  done = true;
  writer.join();
  ASSERT_EQ(run.status, 0) << run.err;
  fs::remove(doc);
  spit(doc, good);
  EXPECT_EQ(tool({"verify", "-pub", VESK_TEST_RELEASE_KEY, doc.string()}).status, 0) << "the signature covers the checked bytes";
}

// The check hands each node's probe configuration to the routing core in a file. The temporary
// folder is everyone's: the file goes into a fresh folder of the tool's own, never under a name
// there that another account could plant a link at.
TEST_F(ReleaseTool, TheCoresCheckReadsAFileInAFolderOfTheToolsOwn) {
  // A temporary folder used by this test alone, so that anything left behind in it must come from
  // the check.
  const auto tmp = at("tmp");
  fs::create_directories(tmp);
  // checkDocument runs inside the test process, so the variable has to be set here and not for a
  // child program.
  const test::ScopedEnv tmpdir("TMPDIR", tmp.string());
  // Records where its configuration lies, the folder's mode, and whether the file is a link.
  const auto core = at("core.sh");
  // The third argument is the path of the configuration. Each run appends the folder and its mode,
  // and a further line if the file is a link. The last "if" gives status 0 when there is no link,
  // so the check takes the run as passed.
  spit(core, "#!/bin/sh\nd=$(dirname \"$3\")\n{ echo \"$d\"; stat -c %a \"$d\"; if test -L \"$3\"; then echo link; fi; } >>\"" +
                 at("seen").string() + "\"\n");
  // The script is started as a program, which needs the execute permission.
  fs::permissions(core, fs::perms(0700));
  const std::string doc =
      R"({"nodes": [{"id": "a", "outbound": {"type": "socks", "tag": "a", "server": "203.0.113.1", "server_port": 1080}},
                    {"id": "b", "outbound": {"type": "socks", "tag": "b", "server": "203.0.113.2", "server_port": 1080}}]})";
  EXPECT_EQ(pathsOf(checkDocument("config.json", doc, core)), std::vector<std::string>{});

  const std::string seen = slurp(at("seen"));
  std::vector<std::string> lines;
  // Cuts the text at line ends: "a" and "b", each followed by a line end, give two entries. Text
  // after the last line end would be dropped.
  for (size_t from = 0, end; (end = seen.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(seen.substr(from, end - from));
  // Two nodes with two lines each make 4. A link would add a line and fail here, before the pairs
  // below are read wrongly.
  ASSERT_EQ(lines.size(), 4u) << seen;
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(fs::path(lines[i]).parent_path(), tmp) << "a folder of its own inside the temporary folder";
    // Open to the owner alone, so no other account can place anything inside while the core runs.
    EXPECT_EQ(lines[i + 1], "700");
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "and removed afterwards";
}

// The executable's Authenticode signature, with a code-signing certificate of a throwaway CA made
// by openssl as CI makes its own. The executable is the smallest PE file osslsigncode signs: its
// headers alone.
class ExeSigning : public ReleaseTool {
 protected:
  void SetUp() override {
    // Without -extfile, openssl would not give the certificate the code-signing usage that marks
    // it as fit for executables.
    spit(at("leaf.cnf"),
         "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=codeSigning\n");
    // Both roots are made alike, but just the first issues the certificate. The other serves as
    // the wrong root, and its key as the wrong signing key.
    for (const char* root : {"root", "other-root"})
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", std::string("/CN=") + root,
               "-keyout", at((std::string(root) + ".key").c_str()).string(), "-out",
               at((std::string(root) + ".crt").c_str()).string()});
    // The subject has Cyrillic letters, which -utf8 makes openssl read as UTF-8; the publisher's
    // name is later compared letter by letter.
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-utf8", "-subj", "/C=RU/O=Сообщество Vesk/CN=Vesk", "-keyout",
             at("vesk.key").string(), "-out", at("vesk.csr").string()});
    openssl({"x509", "-req", "-in", at("vesk.csr").string(), "-CA", at("root.crt").string(), "-CAkey",
             at("root.key").string(), "-CAcreateserial", "-days", "2", "-extfile", at("leaf.cnf").string(),
             "-extensions", "leaf", "-out", at("vesk.crt").string()});
    // The signer's own certificate comes first and its issuer after it.
    spit(at("vesk.pem"), slurp(at("vesk.crt")) + slurp(at("root.crt")));
    spit(at("launcher.exe"), tinyPE());
  }

  // ASSERT_EQ needs a function that returns nothing. A fatal failure during SetUp keeps the test
  // body from running with missing certificates.
  void openssl(const std::vector<std::string>& args) {
    const auto run = runProgram("/usr/bin/openssl", args);
    ASSERT_EQ(run.status, 0) << "openssl " << args.front() << ": " << run.err;
  }

  // The file is 0x200 bytes of zeros with the needed fields filled in. Fields not set here, such
  // as the number of sections, stay 0.
  static std::string tinyPE() {
    std::string pe(0x200, '\0');
    // Writes the lowest byte first, as PE files store numbers: 0x8664 at 0x44 puts 0x64 there and
    // 0x86 at 0x45.
    auto put = [&](size_t offset, uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) pe[offset + i] = static_cast<char>(value >> (8 * i));
    };
    pe[0] = 'M', pe[1] = 'Z';
    put(0x3c, 0x40, 4);                      // where the PE header starts
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    put(0x44, 0x8664, 2);                    // x86-64
    // The fixed part of a PE32+ optional header takes 112 bytes and 16 data directories take 8
    // each: 112 + 128 = 240.
    put(0x54, 240, 2);                       // size of the optional header
    put(0x56, 0x22, 2);                      // an executable image
    // The PE header starts at 0x40; its 4-byte mark and the 20-byte file header put the optional
    // header at 0x58.
    const size_t opt = 0x58;
    put(opt, 0x20b, 2);                      // PE32+
    put(opt + 24, 0x140000000, 8);           // image base
    put(opt + 32, 0x1000, 4), put(opt + 36, 0x200, 4);  // section and file alignment
    put(opt + 48, 6, 2);                     // subsystem version
    put(opt + 56, 0x1000, 4), put(opt + 60, 0x200, 4);  // image and header size
    put(opt + 68, 3, 2);                     // console subsystem
    put(opt + 108, 16, 4);                   // data directories
    return pe;
  }
};

TEST_F(ExeSigning, SignedExecutableVerifiesAndNamesItsPublisher) {
  const std::string exe = at("launcher.exe").string(), root = at("root.crt").string();
  const std::string publisher = "издатель: C=RU, O=Сообщество Vesk, CN=Vesk";
  // Signing replaces the file in place, so the unsigned bytes are kept for the cases that need
  // them.
  const std::string unsignedBytes = slurp(exe);
  auto run = tool({"sign-exe", "-cert", at("vesk.pem").string(), "-signkey", at("vesk.key").string(), exe});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(publisher), std::string::npos) << run.out;
  run = tool({"verify-exe", "-ca", root, exe});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(publisher), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(at("launcher.exe.signing"))) << "signed in place";

  // The headers end at 0x58 + 240 = 0x148, and the header size is 0x200. Byte 0x180 therefore lies
  // in the padding, and flipping it changes no field.
  std::string changed = slurp(exe);
  changed[0x180] ^= 1;  // header padding, which the signature covers
  spit(at("changed.exe"), changed);
  spit(at("unsigned.exe"), unsignedBytes);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // Each case spoils one thing and keeps the rest valid. The last one signs, so it works on the
  // unsigned copy and leaves the signed executable alone.
  const Case refused[] = {
      {"a root that did not issue the certificate", {"verify-exe", "-ca", at("other-root.crt").string(), exe}},
      {"bytes changed after signing", {"verify-exe", "-ca", root, at("changed.exe").string()}},
      {"no signature", {"verify-exe", "-ca", root, at("unsigned.exe").string()}},
      {"a key of none of the certificates",
       {"sign-exe", "-cert", at("vesk.pem").string(), "-signkey", at("other-root.key").string(), at("unsigned.exe").string()}},
  };
  for (const Case& c : refused) {
    run = tool(c.args);
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.out;
    EXPECT_NE(run.err.find("vesk-release: "), std::string::npos) << c.what;
  }
  // Compared inside EXPECT_TRUE so that a failure does not print the binary content.
  EXPECT_TRUE(slurp(at("unsigned.exe")) == unsignedBytes) << "a failed signing leaves the file as it was";
  EXPECT_EQ(tool({"sign-exe", "-cert", at("vesk.pem").string(), exe}).status, 2) << "no key";
}

// The Windows product refuses to build without a release key in config/builtin.json (this tree has
// none), unless the build says it is unsigned on purpose. Only the configure step runs: it stops
// at the key before it looks for the Windows libraries.
TEST(WindowsBuild, RefusesToBuildWithoutAReleaseKeyUnlessUnsignedOnPurpose) {
  // The first step drops the file name, the other three climb to the top of the source tree, where
  // the build is described.
  const fs::path source = fs::path(VESK_TEST_RELEASE_KEY_FILE).parent_path().parent_path().parent_path().parent_path();
  if (!fs::exists("/usr/bin/cmake") || !fs::exists("/usr/bin/x86_64-w64-mingw32-g++-posix"))
    GTEST_SKIP() << "no mingw-w64 cross compiler here";
  for (const bool unsignedOnPurpose : {false, true}) {
    SCOPED_TRACE(unsignedOnPurpose ? "VESK_UNSIGNED=ON" : "as the product");
    // A new build folder for both runs, so that no value in CMake's cache carries over from one to
    // the other.
    test::TempDir build;
    std::vector<std::string> args{"-S", source.string(), "-B", build.path().string(),
                                  "-DCMAKE_TOOLCHAIN_FILE=" + (source / "cmake" / "mingw-w64.cmake").string()};
    if (unsignedOnPurpose) args.push_back("-DVESK_UNSIGNED=ON");
    const auto run = runProgram("/usr/bin/cmake", args);
    // Both runs fail, so the status cannot tell why; the error text below does.
    EXPECT_NE(run.status, 0) << "no Windows libraries are given here";
    const bool refusedForTheKey = run.err.find("names no update.publicKey") != std::string::npos;
    // The refusal must appear exactly when the build was not declared unsigned. Checking both
    // directions shows that the option lifts this refusal and that nothing else causes it.
    EXPECT_EQ(refusedForTheKey, !unsignedOnPurpose) << run.err;
    if (unsignedOnPurpose) EXPECT_NE(run.err.find("without a release key (VESK_UNSIGNED)"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace vesk
