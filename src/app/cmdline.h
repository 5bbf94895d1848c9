#pragma once
// The command line: eleven flags, a filter that drops everything else (Windows switches,
// "--updated", unknown flags), and a parser with the usual flag-package rules.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace vesk {

struct Flags {
  bool Core = false;
  std::string Bin;
  // Core mode: the route to run, by its identity only ("node:ID", "warp:ID"); core mode builds the
  // core's configuration for it itself.
  std::string Route;
  std::string Ctl;
  int64_t Parent = 0;
  bool Uninstall = false;
  bool NoWindow = false;
  int64_t Port = 0;
  std::string Run;  // core mode: the id of this start, written back into "core.json"
  // Core mode: the routing core's release archive as downloaded and the cached configuration
  // (beside its ".sig") whose digest an elevated core mode checks it against itself.
  std::string Archive;
  std::string Remote;
};

// Keeps known dashed flags and arguments that do not begin with "/".
std::vector<std::string> filterArgs(const std::vector<std::string>& args);

// One or two dashes; "=value" or, for non-boolean flags, the next argument; a bare boolean is
// true; stops at the first non-flag. The error is the parser's message.
Result<Flags> parseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" followed by every flag.
std::string usage(const std::string& program);

}  // namespace vesk
