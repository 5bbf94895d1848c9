#pragma once
// Errors travel as values: a failure carries the text that is shown or logged unchanged, and the
// kind of failure that callers decide on (never the text).
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

enum class ErrorKind {
  Other,
  // A network failure, as the HTTP client tells them apart.
  Timeout,
  Reset,
  Refused,
  NoHost,
  Certificate,
  Cut,  // the stream ended early
  // A probe core that exited before it was ready: another port may do.
  CoreExited,
  // The new version of an update could not be started; the player has had a notice of it.
  RestartFailed,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

// A result the caller must look at: the compiler warns wherever one is dropped.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{.text = std::move(text)}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// The same failure with words in front ("загрузка: " + its text), its kind kept.
inline Error prefixed(std::string_view prefix, Error e) {
  e.text.insert(0, prefix);
  return e;
}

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
