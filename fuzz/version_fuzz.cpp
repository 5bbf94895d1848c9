// Version order of releases: two version texts separated by a line feed.
#include "fuzz.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = vesk::fuzz::text(data, size);
  const size_t nl = text.find('\n');
  const std::string a = text.substr(0, nl), b = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  const int ab = vesk::cmpVersion(a, b), ba = vesk::cmpVersion(b, a);
  if (ab < -1 || ab > 1 || ab != -ba) vesk::fuzz::broken("the version order is not antisymmetric");
  if (vesk::cmpVersion(a, a) != 0) vesk::fuzz::broken("a version differs from itself");
  return 0;
}
