// The readable form of a network error, fed with any kind and error text: the first byte picks
// the kind, the rest is the text.
#include "check/probe.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr int kKinds = static_cast<int>(vesk::ErrorKind::RestartFailed) + 1;
  const vesk::Error error{static_cast<vesk::ErrorKind>(data[0] % kKinds), vesk::fuzz::text(data + 1, size - 1)};
  const std::string shown = vesk::humanNetErr(error);
  if (!error.text.empty() && shown.empty()) vesk::fuzz::broken("an error shown as no error");
  // A short text: the fixed wordings, or at most the error's last 90 bytes.
  if (shown.size() > 90) vesk::fuzz::broken("a readable error longer than 90 bytes");
  return 0;
}
