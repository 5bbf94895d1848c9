/*
 * Byte-wise string helpers that ignore the locale, so bytes outside ASCII pass through case
 * folding unchanged.
 */
#include "util/strings.h"

namespace vesk {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) { return toLowerAscii(a) == toLowerAscii(b); }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match without moving pos, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    // The search resumes after the match in s, so inserted text is not matched again: "a" to "aa"
    // turns "aba" into "aabaa".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace vesk
