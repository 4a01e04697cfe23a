#include "net/internal/handshake.hpp"

#include <cstdint>
#include <set>

#include <boost/beast/http/rfc7230.hpp>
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

bool IsToken(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Checks the server's permessage-deflate answer and tells whether it asked us to compress each
// message on its own. A malformed answer fails the dial: the server would send frames we could
// not read.
Result<bool> CheckDeflateAnswer(const http::ext_list& list) {
  bool no_takeover = false;
  int seen = 0;
  for (const auto& ext : list) {
    if (!base::EqualFold(ext.first, "permessage-deflate")) {
      return Fail("websocket: the server selected an extension that was not offered: " +
                  Quote(std::string(ext.first)));
    }
    if (++seen > 1) return Fail("websocket: the server selected permessage-deflate twice");
    std::set<std::string> names;
    for (const auto& param : ext.second) {
      const std::string name = base::ToLower(param.first);
      if (!names.insert(name).second) {
        return Fail("websocket: repeated permessage-deflate parameter " + Quote(name));
      }
      if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
        if (!param.second.empty()) {
          return Fail("websocket: permessage-deflate parameter " + Quote(name) + " takes no value");
        }
        if (name == "client_no_context_takeover") no_takeover = true;
      } else if (name == "server_max_window_bits" || name == "client_max_window_bits") {
        // One or two digits, 8 to 15.
        const std::string_view value = param.second;
        const Result<std::uint64_t> bits =
            value.size() <= 2 ? base::ParseUint(value) : Fail("too long");
        if (!bits || *bits < kMinWindowBits || *bits > kMaxWindowBits) {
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
  if (reason != "<unknown-status>") text += " " + std::string(reason);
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
  if (extensions.empty()) return false;
  if (!deflate_offered) {
    return Fail("websocket: the server selected an extension that was not offered: " +
                Quote(extensions));
  }
  return CheckDeflateAnswer(http::ext_list(extensions));
}

}  // namespace orwen::net
