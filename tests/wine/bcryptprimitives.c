/* bcryptprimitives.dll with ProcessPrng alone, for the Wine tests only (never shipped). Wine 8.0 has
   no ProcessPrng, and a Go program (1.22 and newer, so the routing core) loads it as its runtime
   starts and stops with "bcryptprimitives.dll not found" when it is missing. tests/wine/run builds
   this with the project's mingw-w64 and puts it into the throwaway prefix's system32. */
#include <windows.h>
#include <ntsecapi.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  /* RtlGenRandom takes a 32-bit length: a larger request is filled in pieces. */
  while (size > 0) {
    const ULONG piece = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!RtlGenRandom(data, piece)) return FALSE;
    data += piece;
    size -= piece;
  }
  return TRUE;
}
