#include "base/url.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

namespace orwen::base {

namespace urls = boost::urls;

namespace {

// Where the authority of `text` starts: after "//" at the very start or right after the scheme
// (RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )); npos when there is none.
std::size_t AuthorityStart(std::string_view text) {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kSchemeRest = "0123456789+-.";
  std::size_t at = 0;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && kLetters.find(text[0]) != kLetters.npos) {
    const std::string_view scheme = text.substr(0, colon);
    bool plain = true;
    for (const char c : scheme) {
      plain =
          plain && (kLetters.find(c) != kLetters.npos || kSchemeRest.find(c) != kSchemeRest.npos);
    }
    if (plain) at = colon + 1;
  }
  return text.substr(at).starts_with("//") ? at + 2 : std::string_view::npos;
}

// The host and port as written in the authority at `at` (up to "/", "?" or "#"), without user
// information.
std::string_view WrittenHostPort(std::string_view text, std::size_t at) {
  std::string_view authority = text.substr(at);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t user_end = authority.rfind('@'); user_end != std::string_view::npos) {
    authority.remove_prefix(user_end + 1);
  }
  return authority;
}

// The host of WrittenHostPort; empty when the host is bracketed.
std::string_view WrittenHost(std::string_view host_port) {
  if (host_port.starts_with('[')) return {};
  return host_port.substr(0, host_port.find(':'));
}

// The rules this reader adds to Boost.URL's. The texts name no part of the URL, which may hold
// a password where the writer meant a port.
Status CheckHostPort(std::string_view host_port) {
  std::string_view after_host = host_port.substr(std::min(host_port.find(':'), host_port.size()));
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return {};  // Boost.URL says what is wrong
    if (host_port.substr(0, close).find('%') != std::string_view::npos) {
      return Fail("IPv6 zones (\"%25\" and an interface) are not supported");
    }
    after_host = host_port.substr(close + 1);
  }
  if (after_host.starts_with(':') &&
      after_host.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return Fail("the port after the host is not a number");
  }
  return {};
}

}  // namespace

Result<urls::url> ParseUrl(std::string_view text, UrlForm form) {
  // Boost.URL takes its own string_view, which a std::string_view converts to (its name moved
  // from boost::urls to boost::core between Boost releases).
  const auto parse = [form](std::string_view s) {
    return form == UrlForm::kAbsolute ? urls::parse_uri(s) : urls::parse_uri_reference(s);
  };
  const std::size_t authority_at = AuthorityStart(text);
  const std::string_view host_port =
      authority_at == std::string_view::npos ? "" : WrittenHostPort(text, authority_at);
  if (Status checked = CheckHostPort(host_port); !checked) return Fail(std::move(checked.error()));
  auto parsed = parse(text);
  if (!parsed) return Fail(Error(parsed.error().message(), parsed.error()));
  if (parsed->host_type() != urls::host_type::ipv4 || authority_at == std::string_view::npos) {
    return urls::url(*parsed);
  }

  // An IPv4 host must be the whole host as written; otherwise it is the leading part of a name.
  const std::string_view host = WrittenHost(host_port);
  const auto address = parsed->encoded_host();
  if (host == std::string_view(address.data(), address.size())) return urls::url(*parsed);

  // Parse again with a plain name in the host's place, then put the real host back as a name.
  std::string stand_in(text.substr(0, authority_at));
  const auto host_at = static_cast<std::size_t>(host.data() - text.data());
  stand_in += text.substr(authority_at, host_at - authority_at);
  stand_in += "h";
  stand_in += text.substr(host_at + host.size());
  auto again = parse(stand_in);
  if (!again) return Fail(Error(again.error().message(), again.error()));
  const auto name = urls::make_pct_string_view(host);
  if (!name) return Fail(Error(name.error().message(), name.error()));
  urls::url u(*again);
  u.set_encoded_host_name(*name);
  return u;
}

}  // namespace orwen::base
