#pragma once
// Files compiled into the executable: the built-in configuration and the web page.
#include <string_view>
#include <vector>

namespace vesk {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view contentType;
  std::string_view data;
};

std::string_view builtinConfigText();
const std::vector<EmbeddedFile>& webFiles();

}  // namespace vesk
