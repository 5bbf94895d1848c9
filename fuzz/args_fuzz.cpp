// The command line: the filter that drops foreign arguments and the flag parser. Arguments are
// separated by NUL bytes in the input.
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = vesk::fuzz::text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  const auto kept = vesk::filterArgs(args);
  if (kept.size() > args.size()) vesk::fuzz::broken("the filter added arguments");
  auto flags = vesk::parseFlags(kept);
  if (!flags && flags.error().text.empty()) vesk::fuzz::broken("a refused command line without a message");
  return 0;
}
