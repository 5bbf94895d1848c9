#pragma once
// What the Linux platform files share: error texts and the program search.
#include <filesystem>
#include <string>

namespace vesk {

// The text of an errno value.
std::string errnoText(int err);
// Looks a program up the way the shell would: a name with a slash as it is, else on PATH; empty
// when there is none.
std::filesystem::path searchPath(const std::string& name);

}  // namespace vesk
