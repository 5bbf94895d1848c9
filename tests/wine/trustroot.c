/* Adds a certificate (a DER file) to the trusted roots of the machine, for the Wine tests only
   (never shipped): tests/wine/run builds this with the project's mingw-w64 and runs it in the
   throwaway prefix, so that WinVerifyTrust accepts what the tests' own throwaway CA signed.
   Usage: trustroot.exe ROOT.der */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  static BYTE der[65536];
  DWORD size = 0;
  HANDLE file;
  HCERTSTORE store;
  BOOL added;
  if (argc != 2) return 2;
  file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE || !ReadFile(file, der, sizeof der, &size, NULL) || size == 0) {
    fprintf(stderr, "trustroot: cannot read the certificate\n");
    return 1;
  }
  CloseHandle(file);
  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    fprintf(stderr, "trustroot: cannot open the root store (%lu)\n", GetLastError());
    return 1;
  }
  added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_REPLACE_EXISTING, NULL);
  if (!added) fprintf(stderr, "trustroot: cannot add the certificate (%lu)\n", GetLastError());
  CertCloseStore(store, 0);
  return added ? 0 : 1;
}
