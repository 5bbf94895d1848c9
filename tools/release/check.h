#pragma once
// What the release tool refuses to sign: a document the launcher would read into something that
// hurts every player who receives it. Each problem names its place in the document.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct Problem {
  std::string path;  // "nodes[2].outbound.domain_strategy"; empty for the document as a whole
  std::string text;
};

// By file name: "latest.json" and "latest.yml" are release descriptions, anything else is a
// configuration; core, when given, is a routing core that also judges each node of a
// configuration. No problems: fit to sign.
[[nodiscard]] std::vector<Problem> checkDocument(std::string_view fileName, std::string_view bytes,
                                                 const std::filesystem::path& core = {});

// What a signature of the document covers besides its bytes (verifyRelease): its kind, the name the
// launcher fetches it by ("latest.json", "latest.yml", else "config.json"), and its version as the
// launcher reads it.
struct SignedAs {
  std::string kind;
  std::string version;
};
[[nodiscard]] SignedAs signedAs(std::string_view fileName, std::string_view bytes);

}  // namespace vesk
