#pragma once
// Errors travel as values: a failure carries the text that is shown or logged unchanged.
#include <expected>
#include <string>
#include <utility>

namespace vesk {

struct Error {
  std::string text;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace vesk
