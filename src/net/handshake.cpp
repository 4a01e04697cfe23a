#include "net/internal/handshake.hpp"

#include <cstdint>
#include <optional>
#include <set>

#include <boost/beast/http/status.hpp>

#include "base/format.hpp"
#include "base/number.hpp"
#include "base/text.hpp"

namespace orwen::net {

namespace http = boost::beast::http;
using base::Fail;
using base::Quote;
using base::Result;

namespace {

constexpr std::uint64_t kMinWindowBits = 8;
constexpr std::uint64_t kMaxWindowBits = 15;

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

bool IsToken(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// One extension of a Sec-WebSocket-Extensions answer: its name and parameters, each with its
// value when it has one (a quoted-string value unquoted, so name="" has an empty value).
struct ExtensionParam {
  std::string_view name;
  std::optional<std::string> value;
};
struct Extension {
  std::string_view name;
  std::vector<ExtensionParam> params;
};

// Reads the answer by its grammar (RFC 6455 section 9.1 over the list rule of RFC 7230):
// extensions separated by commas, each a token with ";"-separated parameters, a parameter a
// token with an optional "=" token or quoted-string, whitespace allowed around the separators,
// empty list elements skipped. Nothing when any byte falls outside it. Beast's ext_list is not
// used for this: it stops at the first malformed byte without saying so, and a parameter behind
// it (client_no_context_takeover, say) would go unseen.
class ExtensionsReader {
 public:
  explicit ExtensionsReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<Extension>> Read() {
    std::vector<Extension> list;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return list;
      if (Take(',')) continue;  // an empty element
      Extension ext{Token(), {}};
      if (ext.name.empty()) return std::nullopt;
      SkipSpace();
      while (Take(';')) {
        SkipSpace();
        ExtensionParam param{Token(), std::nullopt};
        if (param.name.empty()) return std::nullopt;
        SkipSpace();
        if (Take('=')) {
          SkipSpace();
          param.value = Peek('"') ? QuotedString() : NonEmpty(Token());
          if (!param.value) return std::nullopt;
          SkipSpace();
        }
        ext.params.push_back(std::move(param));
      }
      list.push_back(std::move(ext));
      if (AtEnd()) return list;
      if (!Take(',')) return std::nullopt;
    }
  }

 private:
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return !AtEnd() && text_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  void SkipSpace() {
    while (Peek(' ') || Peek('\t')) ++pos_;
  }
  std::string_view Token() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsTokenChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  static std::optional<std::string> NonEmpty(std::string_view token) {
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  // A quoted-string from its opening quote, unquoted: tab, space and visible characters (and
  // bytes above ASCII), any of them after a backslash.
  std::optional<std::string> QuotedString() {
    ++pos_;
    std::string out;
    while (!AtEnd()) {
      auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c == '\\') {
        if (AtEnd()) return std::nullopt;
        c = static_cast<unsigned char>(text_[pos_++]);
      }
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
      out.push_back(static_cast<char>(c));
    }
    return std::nullopt;  // unterminated
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A window size in bits as RFC 7692 writes it: 8 to 15, decimal, without leading zeros. Beast
// declines permessage-deflate on any other value (08 included) while the server goes on
// compressing, so the dial must fail on it instead.
bool IsWindowBits(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 2 || (*value)[0] == '0') return false;
  const Result<std::uint64_t> bits = base::ParseUint(*value);
  return bits && *bits >= kMinWindowBits && *bits <= kMaxWindowBits;
}

// Checks the server's permessage-deflate answer and tells whether it asked us to compress each
// message on its own. A malformed answer fails the dial: the server would send frames we could
// not read.
Result<bool> CheckDeflateAnswer(const std::vector<Extension>& list) {
  bool no_takeover = false;
  int seen = 0;
  for (const Extension& ext : list) {
    if (!base::EqualFold(ext.name, "permessage-deflate")) {
      return Fail("websocket: the server selected an extension that was not offered: " +
                  Quote(ext.name));
    }
    if (++seen > 1) return Fail("websocket: the server selected permessage-deflate twice");
    std::set<std::string> names;
    for (const ExtensionParam& param : ext.params) {
      const std::string name = base::ToLower(param.name);
      if (!names.insert(name).second) {
        return Fail("websocket: repeated permessage-deflate parameter " + Quote(name));
      }
      if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
        if (param.value) {
          return Fail("websocket: permessage-deflate parameter " + Quote(name) + " takes no value");
        }
        if (name == "client_no_context_takeover") no_takeover = true;
      } else if (name == "server_max_window_bits" || name == "client_max_window_bits") {
        if (!IsWindowBits(param.value)) {
          return Fail("websocket: invalid permessage-deflate parameter " + Quote(name));
        }
      } else {
        return Fail("websocket: unknown permessage-deflate parameter " + Quote(name));
      }
    }
  }
  return no_takeover;
}

}  // namespace

std::string StatusText(unsigned status) {
  std::string text = "HTTP " + std::to_string(status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason != "<unknown-status>") {
    // Appended piece by piece: GCC 12 warns (-Wrestrict) about " " + std::string(...) here.
    text += ' ';
    text += reason;
  }
  return text;
}

bool IsSafeHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<std::string> SubprotocolOffer(const std::vector<std::string>& subprotocols) {
  std::string offer;
  for (const std::string& p : subprotocols) {
    if (!IsToken(p)) return Fail("websocket: invalid subprotocol " + Quote(p));
    if (!offer.empty()) offer += ", ";
    offer += p;
  }
  return offer;
}

Result<std::string> CheckSelectedSubprotocol(std::span<const std::string_view> answers,
                                             const std::vector<std::string>& offered) {
  if (answers.size() > 1) return Fail("websocket: the server selected several subprotocols");
  if (answers.empty() || answers.front().empty()) return std::string();
  const std::string selected(answers.front());
  for (const std::string& p : offered) {
    if (base::EqualFold(p, selected)) return selected;
  }
  return Fail("websocket: the server selected a subprotocol that was not offered: " +
              Quote(selected));
}

Result<bool> CheckExtensionsAnswer(std::string_view extensions, bool deflate_offered) {
  const std::optional<std::vector<Extension>> list = ExtensionsReader(extensions).Read();
  if (!list) {
    return Fail("websocket: malformed Sec-WebSocket-Extensions answer: " + Quote(extensions));
  }
  if (list->empty()) return false;
  if (!deflate_offered) {
    return Fail("websocket: the server selected an extension that was not offered: " +
                Quote(extensions));
  }
  return CheckDeflateAnswer(*list);
}

Result<UpgradeAnswer> CheckUpgradeAnswer(std::span<const std::string_view> protocol_fields,
                                         std::span<const std::string_view> extension_fields,
                                         const std::vector<std::string>& offered,
                                         bool deflate_offered) {
  Result<std::string> selected = CheckSelectedSubprotocol(protocol_fields, offered);
  if (!selected) return Fail(selected.error());
  // Fields of one name are one list, as if joined with commas.
  std::string extensions;
  for (const std::string_view field : extension_fields) {
    if (!extensions.empty()) extensions += ",";
    extensions += field;
  }
  Result<bool> no_takeover = CheckExtensionsAnswer(extensions, deflate_offered);
  if (!no_takeover) return Fail(no_takeover.error());
  return UpgradeAnswer{std::move(*selected), *no_takeover};
}

}  // namespace orwen::net
