// The readable form of a network error, fed with any error text.
#include "check/probe.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string error = vesk::fuzz::text(data, size);
  const std::string shown = vesk::humanNetErr(error);
  if (!error.empty() && shown.empty()) vesk::fuzz::broken("an error shown as no error");
  // A short text: the fixed wordings, or at most the error's last 90 bytes.
  if (shown.size() > 90) vesk::fuzz::broken("a readable error longer than 90 bytes");
  return 0;
}
