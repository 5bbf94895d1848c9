#pragma once
#include <string>
#include <string_view>

namespace vesk {

std::string trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
// Replaces every occurrence of from with to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace vesk
