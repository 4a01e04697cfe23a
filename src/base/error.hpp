#pragma once
// Error values: a text, optionally the error it wraps, optionally a system error code.
// Shared errors are recognised by identity (a sentinel value), never by comparing texts.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace orwen::base {

class Error {
 public:
  // An error with the given text.
  explicit Error(std::string text);
  // An error carrying a system error code (errno); the text is what callers show.
  Error(std::string text, std::error_code code);

  // An error with its own text that wraps `inner` (reachable through Is() and Unwrap()), for
  // texts that put the inner error's detail elsewhere than at the end.
  Error(std::string text, const Error& inner);

  // prefix + inner.text(), keeping `inner` reachable through Is() and Unwrap().
  static Error Wrap(std::string_view prefix, const Error& inner);

  const std::string& text() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Unwrap() const { return node_->inner.get(); }
  // The system error code of this error or of the first wrapped error that has one.
  std::error_code code() const;

  // True when this error or any error it wraps is `target` (the same value, copies included).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> inner;
    std::error_code code;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Shorthand for returning an error from a function whose result is Result<T> or Status.
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// An error from errno-style code: "<what>: <strerror>", e.g. "open /x: no such file or directory".
Error SystemError(std::string_view what, int errno_value);

}  // namespace orwen::base
