// The panel message decoder. Boost.JSON's push parser supplies the JSON grammar; the handler
// below applies this protocol's rules: ASCII case-insensitive keys, last duplicate wins, null
// empties a member, members must be strings, invalid UTF-8 read as U+FFFD. The handler never
// stops the parser: it notes the first rule it sees broken and lets the parse finish, so a
// syntax error anywhere in the data is reported before a rule broken earlier in it.

#include "protocol/internal/decode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "base/format.hpp"
#include "protocol/codec.hpp"
#include "protocol/validate.hpp"

namespace orwen::protocol {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;
using base::Status;

namespace {

namespace bj = boost::json;

constexpr std::string_view kPrefix = "protocol: ";
// Keys longer than this cannot name a member; only this much of one is kept for messages.
constexpr std::size_t kMaxKeyKept = 64;
// How much of an unknown key an error shows.
constexpr std::size_t kMaxKeyShown = 32;

// One string member of a record: its JSON key and where its value goes.
struct Member {
  std::string_view key;
  std::string* target;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Replaces each byte that is not part of valid UTF-8 by U+FFFD.
std::string ToValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (d.rune == base::kReplacementChar && d.size == 1) break;
    i += d.size;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (d.rune == base::kReplacementChar && d.size == 1) {
      base::AppendRune(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// The parser's handler. Depth 0 is the top-level value, depth 1 the members of the top-level
// object; anything deeper is only walked through.
class Reader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // `strict` refuses keys that match no member; `what` names the record in messages.
  Reader(std::span<const Member> members, bool strict, std::string_view what)
      : members_(members), strict_(strict), what_(what) {}

  // The first rule the data broke, as the reader's error text.
  const std::optional<std::string>& problem() const { return problem_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth_ == 1) MemberValue("an object");
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    Scalar("an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1 && member_ != nullptr) value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 0) {
      TopLevel("a string");
    } else if (depth_ == 1 && member_ != nullptr) {
      value_.append(s.data(), s.size());
      *member_->target = ToValidUtf8(value_);
      value_.clear();
    }
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) AppendKey(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ != 1) return true;
    AppendKey(s);
    member_ = nullptr;
    if (key_.size() <= kMaxKeyKept) {
      for (const Member& m : members_) {
        if (EqualFoldAscii(key_, m.key)) member_ = &m;
      }
    }
    if (member_ == nullptr && strict_) {
      Note("json: unknown member " + Quote(Clip(key_, kMaxKeyShown)) + " in " + std::string(what_));
    }
    if (member_ != nullptr) value_.clear();
    shown_key_ = std::move(key_);
    key_.clear();
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return Scalar("a number"); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return Scalar("a number"); }
  bool on_double(double, bj::string_view, bj::error_code&) { return Scalar("a number"); }
  bool on_bool(bool, bj::error_code&) { return Scalar("a boolean"); }
  bool on_null(bj::error_code&) {
    // A null top-level value leaves every member empty; a null member empties that member.
    if (depth_ == 1 && member_ != nullptr) member_->target->clear();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void AppendKey(bj::string_view s) {
    const std::size_t room = kMaxKeyKept + 1 - std::min(key_.size(), kMaxKeyKept + 1);
    key_.append(s.data(), std::min(s.size(), room));
  }
  void Note(std::string text) {
    if (!problem_) problem_ = std::move(text);
  }
  bool Scalar(std::string_view kind) {
    if (depth_ == 0) TopLevel(kind);
    if (depth_ == 1) MemberValue(kind);
    return true;
  }
  void TopLevel(std::string_view kind) {
    Note("json: the message is " + std::string(kind) + ", not an object");
  }
  void MemberValue(std::string_view kind) {
    if (member_ == nullptr) return;
    Note("json: member " + Quote(shown_key_) + " of " + std::string(what_) + " holds " +
         std::string(kind) + ", not a string");
  }

  std::span<const Member> members_;
  bool strict_;
  std::string_view what_;
  int depth_ = 0;
  const Member* member_ = nullptr;  // the member whose value comes next, if any
  std::string key_;                 // the key being read
  std::string shown_key_;           // the last complete key, for messages
  std::string value_;               // the string value being read
  std::optional<std::string> problem_;
};

bj::parse_options ReaderOptions() {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// A byte as an error shows it: printable ASCII in quotes, anything else in hex.
std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("character '") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// On a syntax error the parser's count of bytes consumed stops where the failing token began
// (for `{"a":tru}` at the "t" of the literal, not at the "}" that breaks it). Parsed again one
// byte at a time, the data fails at the very byte that is wrong; this runs only on the error
// path.
std::size_t ErrorOffset(std::string_view data, std::span<const Member> members, bool strict,
                        std::string_view what) {
  bj::basic_parser<Reader> p(ReaderOptions(), members, strict, what);
  bj::error_code ec;
  for (std::size_t i = 0; i < data.size(); ++i) {
    p.write_some(true, data.data() + i, 1, ec);
    if (ec) return i;
  }
  return data.size();
}

Error SyntaxError(std::string_view data, const bj::error_code& ec, std::size_t off) {
  const std::string at = " at offset " + std::to_string(off);
  std::string text = "json: ";
  if (ec == bj::error::incomplete || off >= data.size()) {
    text += "unexpected end of input" + at;
  } else if (ec == bj::error::syntax) {
    text += "invalid " + DescribeByte(data[off]) + at;
  } else if (ec == bj::error::too_deep) {
    text += "values nested too deeply" + at;
  } else if (ec == bj::error::illegal_leading_surrogate ||
             ec == bj::error::illegal_trailing_surrogate) {
    text += "invalid UTF-16 surrogate in an escape" + at;
  } else if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape) {
    text += "invalid \\u escape" + at;
  } else if (ec == bj::error::exponent_overflow) {
    text += "number exponent too large" + at;
  } else {
    text += ec.message() + at;
  }
  return Error(std::move(text));
}

enum class Pass { kPeek, kStrict };

Status Read(std::string_view data, std::span<const Member> members, Pass pass,
            std::string_view what) {
  const bool strict = pass == Pass::kStrict;
  bj::basic_parser<Reader> p(ReaderOptions(), members, strict, what);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, data.data(), data.size(), ec);
  if (ec) {
    const std::size_t off = ErrorOffset(data, members, strict, what);
    return Fail(Error::Wrap(kPrefix, SyntaxError(data, ec, off)));
  }
  const bool trailing = n < data.size();
  if (pass == Pass::kPeek && trailing) {
    return Fail(Error::Wrap(kPrefix, Error("json: unexpected " + DescribeByte(data[n]) +
                                           " after the value at offset " + std::to_string(n))));
  }
  if (p.handler().problem()) return Fail(Error::Wrap(kPrefix, Error(*p.handler().problem())));
  if (trailing) return Fail("protocol: trailing data after message");
  return {};
}

template <typename Record>
Status DecodeRecord(std::string_view data, Record& record, std::span<const Member> members,
                    Record& decoded, std::string_view what) {
  if (auto st = Read(data, members, Pass::kStrict, what); !st) return st;
  record = std::move(decoded);
  return {};
}

}  // namespace

Result<std::string> PeekType(std::string_view data) {
  std::string kind;
  const Member members[] = {{"type", &kind}};
  if (auto st = Read(data, members, Pass::kPeek, "the message"); !st) return Fail(st.error());
  return kind;
}

Status DecodeInto(std::string_view data, Registered& record) {
  Registered r;
  std::string type;  // the kind was read by the lenient pass; here it only has to be a string
  const Member members[] = {{"type", &type}, {"agent_id", &r.agent_id}, {"secret", &r.secret}};
  return DecodeRecord(data, record, members, r, "a registered message");
}

Status DecodeInto(std::string_view data, ErrorMessage& record) {
  ErrorMessage r;
  std::string type;
  const Member members[] = {{"type", &type}, {"code", &r.code}, {"message", &r.message}};
  return DecodeRecord(data, record, members, r, "an error message");
}

Error UnknownType(std::string_view kind) {
  return Error("protocol: unknown message type " + Quote(Clip(kind, kMaxCodeLen)));
}

Result<PanelMessage> DecodePanelMessage(std::string_view data) {
  if (data.size() > kMaxAgentRead) return Fail(kErrTooLarge);
  auto kind = PeekType(data);
  if (!kind) return Fail(kind.error());
  if (*kind == "error") {
    ErrorMessage m;
    if (auto st = DecodeInto(data, m); !st) return Fail(st.error());
    m.Normalize();
    if (auto st = m.Validate(); !st) return Fail(st.error());
    return PanelMessage(std::move(m));
  }
  if (*kind == "registered") {
    Registered m;
    if (auto st = DecodeInto(data, m); !st) return Fail(st.error());
    if (auto st = m.Validate(); !st) return Fail(st.error());
    return PanelMessage(std::move(m));
  }
  return Fail(UnknownType(*kind));
}

}  // namespace orwen::protocol
