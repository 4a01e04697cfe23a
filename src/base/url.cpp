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

// The authority as written from `at` (up to "/", "?" or "#").
std::string_view WrittenAuthority(std::string_view text, std::size_t at) {
  const std::string_view authority = text.substr(at);
  return authority.substr(0, authority.find_first_of("/?#"));
}

// The host and port of an authority: what follows the user information.
std::string_view HostPort(std::string_view authority) {
  const std::size_t user_end = authority.rfind('@');
  return user_end == std::string_view::npos ? authority : authority.substr(user_end + 1);
}

// The host of WrittenHostPort; empty when the host is bracketed.
std::string_view WrittenHost(std::string_view host_port) {
  if (host_port.starts_with('[')) return {};
  return host_port.substr(0, host_port.find(':'));
}

// The rules this reader adds to Boost.URL's, on the authority as written. The texts name no
// part of the URL, which may hold a password where the writer meant a port.
Status CheckAuthority(std::string_view authority) {
  constexpr std::string_view kOnlyAPort = "only a port may follow the host";
  const std::string_view host_port = HostPort(authority);
  const std::string_view user_info = authority.substr(0, authority.size() - host_port.size());
  if (!user_info.empty() && user_info.find('@') + 1 != user_info.size()) {
    return Fail("an \"@\" in a user name or password must be written as %40");
  }
  // Brackets belong to an IPv6 host alone; Boost.URL 1.81 took "[::1]@x" for the host [::1]
  // and the path "@x".
  if (user_info.find_first_of("[]") != std::string_view::npos) {
    return Fail("brackets may only enclose an IPv6 host");
  }
  std::string_view after_host = host_port.substr(std::min(host_port.find(':'), host_port.size()));
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return {};  // Boost.URL says what is wrong
    if (host_port.substr(0, close).find('%') != std::string_view::npos) {
      return Fail("IPv6 zones (\"%25\" and an interface) are not supported");
    }
    after_host = host_port.substr(close + 1);
    if (!after_host.empty() && !after_host.starts_with(':')) return Fail(std::string(kOnlyAPort));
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
  const std::string_view authority =
      authority_at == std::string_view::npos ? "" : WrittenAuthority(text, authority_at);
  if (Status checked = CheckAuthority(authority); !checked) return Fail(std::move(checked.error()));
  const std::string_view host_port = HostPort(authority);
  auto parsed = parse(text);
  if (!parsed) return Fail(Error(parsed.error().message(), parsed.error()));
  // After an authority the path is empty or starts with "/": anything else is what the parser
  // left over from the authority.
  const auto checked_path = [](urls::url u) -> Result<urls::url> {
    if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
      return Fail("only a port may follow the host");
    }
    return u;
  };
  if (parsed->host_type() != urls::host_type::ipv4 || authority_at == std::string_view::npos) {
    return checked_path(urls::url(*parsed));
  }

  // An IPv4 host must be the whole host as written; otherwise it is the leading part of a name.
  const std::string_view host = WrittenHost(host_port);
  const auto address = parsed->encoded_host();
  if (host == std::string_view(address.data(), address.size())) {
    return checked_path(urls::url(*parsed));
  }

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
  return checked_path(std::move(u));
}

}  // namespace orwen::base
