/*
 * Each constructor makes a new node, and that node is the error's identity. Wrapping links to the
 * inner error, and code and Is walk that chain from the outermost error inwards.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace orwen::base {

Error::Error(std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}})) {}

Error::Error(std::string text, std::error_code code)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, code})) {}

Error::Error(std::string text, const Error& inner)
    : node_(std::make_shared<Node>(
          Node{std::move(text), std::make_shared<const Error>(inner), std::error_code{}})) {}

// No separator is added, so the prefix has to bring its own, such as "open: ".
Error Error::Wrap(std::string_view prefix, const Error& inner) {
  return Error(std::string(prefix) + inner.text(), inner);
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    // The outermost non-zero code wins.
    if (e->node_->code) return e->node_->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    // Compares nodes, not texts: equal wording alone is no match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error SystemError(std::string_view what, int errno_value) {
  // Lower-case the system's reason so it reads as part of one sentence.
  std::string reason = std::strerror(errno_value);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(what);
  text += ": ";
  text += reason;
  // The generic category lets callers compare the code with std::errc values.
  return Error(std::move(text), std::error_code(errno_value, std::generic_category()));
}

}  // namespace orwen::base
