// Windows argument quoting, shared by both targets: the Windows build starts processes with it,
// and the Linux build splits an elevated start's parameter text with the same rules.
#include "platform/process.h"

namespace vesk {
namespace {

void appendQuoted(std::string& out, std::string_view arg) {
  if (arg.empty()) {
    out += "\"\"";
    return;
  }
  const bool blank = arg.find_first_of(" \t\n\v") != std::string_view::npos;
  const bool special = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!blank && !special) {
    out += arg;
    return;
  }
  if (blank) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes only escape when a quote follows: double them, then escape the quote.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  // The closing quote follows the trailing backslashes, which therefore double too.
  if (blank) {
    out.append(slashes, '\\');
    out += '"';
  }
}

}  // namespace

std::string joinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    appendQuoted(out, arg);
  }
  return out;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) args.push_back(std::move(cur));
      cur.clear();
      inArg = false;
      ++i;
      continue;
    }
    inArg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes a doubled quote stands for one literal quote.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  if (inArg) args.push_back(std::move(cur));
  return args;
}

}  // namespace vesk
