// Authenticode through the system: the signer from the embedded PKCS#7 message (crypt32), the
// trust decision from WinVerifyTrust (wintrust), offline.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/codesign.h"
#include "platform/system.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct MessageCloser {
  void operator()(HCRYPTMSG m) const { CryptMsgClose(m); }
};
struct CertFreer {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// wintrust.dll is loaded from the system folder only, when first needed: a DLL of that name
// beside the executable (a download folder) is never taken for it.
struct WinTrust {
  decltype(&WinVerifyTrust) verify = nullptr;
  decltype(&WTHelperProvDataFromStateData) providerData = nullptr;
  decltype(&WTHelperGetProvSignerFromChain) signer = nullptr;
};

template <typename F>
F procedure(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const WinTrust& winTrust() {
  static const WinTrust api = [] {
    WinTrust w;
    if (HMODULE module = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      w.verify = procedure<decltype(w.verify)>(module, "WinVerifyTrust");
      w.providerData = procedure<decltype(w.providerData)>(module, "WTHelperProvDataFromStateData");
      w.signer = procedure<decltype(w.signer)>(module, "WTHelperGetProvSignerFromChain");
    }
    return w;
  }();
  return api;
}

std::string trustFailure(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
      return "файл не подписан";
    case TRUST_E_BAD_DIGEST:
      return "файл изменён после подписи";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
      return "сертификат подписи не заверен доверенным центром";
    case CERT_E_EXPIRED:
      return "срок действия сертификата подписи истёк";
    case CERT_E_WRONG_USAGE:
      return "сертификат не предназначен для подписи программ";
    default:
      return fmt::format("подпись не принята системой (0x{:08X})", static_cast<unsigned long>(status));
  }
}

std::string nameText(CERT_NAME_BLOB* blob) {
  const DWORD length = CertNameToStrW(X509_ASN_ENCODING, blob, CERT_X500_NAME_STR, nullptr, 0);
  if (length <= 1) return {};
  std::wstring name(length, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, blob, CERT_X500_NAME_STR, name.data(), length);
  name.resize(length - 1);
  return fromWide(name);
}

CodeSigner signerOf(PCCERT_CONTEXT cert) {
  CodeSigner signer{nameText(&cert->pCertInfo->Subject), nameText(&cert->pCertInfo->Issuer), {}};
  // The whole SubjectPublicKeyInfo: the algorithm as well as the key.
  DWORD size = 0;
  if (CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo, nullptr,
                        &size) &&
      size > 0) {
    std::vector<BYTE> der(size);
    if (CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                          der.data(), &size)) {
      for (DWORD i = 0; i < size; ++i) signer.publicKey += fmt::format("{:02x}", der[i]);
    }
  }
  return signer;
}

// Whether the executable names a signature at all: the security entry of its PE headers. The
// file is read here, so that one that cannot be read is an error rather than "not signed".
Result<bool> carriesSignature(const fs::path& file) {
  const std::unique_ptr<void, decltype(&CloseHandle)> h(
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr),
      CloseHandle);
  if (h.get() == INVALID_HANDLE_VALUE) return fail(fmt::format("файл не прочитан (системная ошибка {})", GetLastError()));
  std::vector<char> head(4096);
  DWORD n = 0;
  if (!ReadFile(h.get(), head.data(), static_cast<DWORD>(head.size()), &n, nullptr))
    return fail(fmt::format("файл не прочитан (системная ошибка {})", GetLastError()));
  head.resize(n);
  IMAGE_DOS_HEADER dos{};
  if (head.size() < sizeof dos) return false;
  std::memcpy(&dos, head.data(), sizeof dos);
  const size_t nt = static_cast<size_t>(dos.e_lfanew);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || nt + sizeof(IMAGE_NT_HEADERS64) > head.size()) return false;
  IMAGE_NT_HEADERS64 headers{};
  std::memcpy(&headers, head.data() + nt, sizeof headers);
  if (headers.Signature != IMAGE_NT_SIGNATURE || headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return false;
  return headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0;
}

// The signer of a signature that WinVerifyTrust has accepted, from the chain it built (at the time
// of the signature's timestamp, when it has one). Windows has checked that chain already; Wine 8
// lets one that ends in an unknown root pass, so it is checked against the Authenticode policy
// once more.
Result<CodeSigner> acceptedSigner(HANDLE state) {
  const WinTrust& api = winTrust();
  CRYPT_PROVIDER_DATA* provider = api.providerData(state);
  CRYPT_PROVIDER_SGNR* signer = provider ? api.signer(provider, 0, FALSE, 0) : nullptr;
  if (!signer || !signer->pChainContext || signer->csCertChain == 0) return fail("подпись не прочитана");
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, signer->pChainContext, &para, &status))
    return fail("подпись не прочитана");
  if (status.dwError != ERROR_SUCCESS) return fail(trustFailure(static_cast<LONG>(status.dwError)));
  return signerOf(signer->pasCertChain[0].pCert);
}

}  // namespace

Result<std::optional<CodeSigner>> codeSigner(const fs::path& file) {
  if (!VESK_TRY(carriesSignature(file))) return std::nullopt;
  const auto unread = [] { return fail("подпись не прочитана"); };
  DWORD encoding = 0, content = 0, format = 0;
  HCERTSTORE rawStore = nullptr;
  HCRYPTMSG rawMessage = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &rawStore, &rawMessage,
                        nullptr))
    return unread();
  const std::unique_ptr<void, StoreCloser> store(rawStore);
  const std::unique_ptr<void, MessageCloser> message(rawMessage);
  DWORD size = 0;
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) return unread();
  std::vector<BYTE> buffer(size);
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return unread();
  // The signer's certificate is the one of the message's certificates that the signer info names
  // by issuer and serial number; the others are the chain above it.
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  const std::unique_ptr<const CERT_CONTEXT, CertFreer> cert(
      CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!cert) return unread();
  return signerOf(cert.get());
}

Result<CodeSigner> trustedCodeSigner(const fs::path& file) {
  const WinTrust& api = winTrust();
  if (!api.verify || !api.providerData || !api.signer) return fail("проверка подписи недоступна: нет wintrust.dll");
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG status = api.verify(noWindow, &action, &data);
  Result<CodeSigner> signer = fail(trustFailure(status));
  if (status == ERROR_SUCCESS) signer = acceptedSigner(data.hWVTStateData);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  api.verify(noWindow, &action, &data);
  return signer;
}

}  // namespace vesk
