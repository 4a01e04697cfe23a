/*
 * Rewrites free text into a bounded, control-free form and tests identifiers byte by byte,
 * reporting a bad one as a failed status. The functions share no state; each message type's
 * methods apply the common helpers to its own members. For an error message the two methods touch
 * different members, so neither depends on the other having run.
 */
#include "protocol/validate.hpp"

#include <cmath>
#include <optional>

#include "base/format.hpp"
#include "protocol/internal/json_write.hpp"
#include "protocol/messages.hpp"

namespace orwen::protocol {

using base::DecodeRune;
using base::Fail;
using base::Quote;

namespace {

// The characters cleaning removes: C0 controls, DEL and C1 controls. Line and paragraph
// separators, format and private-use characters are left alone on purpose.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool IsCodeByte(char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_'; }

bool IsCredentialByte(char b) {
  const auto u = static_cast<unsigned char>(b);
  return u >= 0x21 && u <= 0x7E && b != '.';
}

}  // namespace

std::string Sanitize(std::string_view s, std::size_t max) {
  std::string out;
  // A code point takes at most four UTF-8 bytes, hence the cap. The input size is only an
  // estimate, since two invalid bytes grow to six.
  out.reserve(s.size() < max * 4 ? s.size() : max * 4);
  std::size_t kept = 0;
  while (!s.empty()) {
    const base::DecodedRune d = DecodeRune(s);
    if (!IsControl(d.rune)) {
      // Tested after the control check, so removed characters use up none of the limit: with max
      // 3, "ab", U+0001, "cd" gives "abc".
      if (kept == max) break;
      // An invalid byte decodes as U+FFFD with length 1 and is written as its three bytes.
      if (d.rune == base::kReplacementChar && d.size == 1) {
        base::AppendRune(out, d.rune);
      } else {
        out.append(s.substr(0, d.size));
      }
      ++kept;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Clip(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

base::Status CheckCredential(std::string_view name, std::string_view value) {
  bool ok = !value.empty() && value.size() <= kMaxCredentialLen;
  // An empty or overlong value skips the scan, and the first bad byte ends it.
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = IsCredentialByte(value[i]);
  if (!ok) return Fail("protocol: invalid " + std::string(name));
  return {};
}

void HostInfo::Normalize() {
  for (std::string* s :
       {&hostname, &os, &platform, &platform_version, &kernel, &arch, &cpu_model, &agent_version}) {
    *s = Sanitize(*s, kMaxStringLen);
  }
}

void ErrorMessage::Normalize() { message = Sanitize(message, kMaxMessageLen); }

base::Status ErrorMessage::Validate() const {
  bool ok = !code.empty() && code.size() <= kMaxCodeLen;
  for (std::size_t i = 0; ok && i < code.size(); ++i) ok = IsCodeByte(code[i]);
  // Clipping first bounds the error text: a 40-byte code shows only its first 32 bytes.
  if (!ok) return Fail("protocol: invalid error code " + Quote(Clip(code, kMaxCodeLen)));
  return {};
}

base::Status Registered::Validate() const {
  if (auto st = CheckCredential("agent_id", agent_id); !st) return st;
  return CheckCredential("secret", secret);
}

}  // namespace orwen::protocol
