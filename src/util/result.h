#pragma once
// Errors travel as values: a failure carries the text that is shown or logged unchanged.
#include <expected>
#include <string>
#include <utility>

namespace vesk {

struct Error {
  std::string text;
};

// A result the caller must look at: the compiler warns wherever one is dropped.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace vesk

// Hands a failed result's error to the caller, else yields its value:
//   const Json doc = VESK_TRY(parseJson(text));
// A GNU statement expression, which g++, mingw and clang all have.
#define VESK_TRY(expr)                                                      \
  ({                                                                        \
    auto&& vesk_try_ = (expr);                                              \
    if (!vesk_try_) return std::unexpected(std::move(vesk_try_).error());   \
    std::move(vesk_try_).value();                                           \
  })
