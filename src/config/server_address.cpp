#include "config/server_address.hpp"

#include <string>

#include "base/format.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace orwen::config {

namespace urls = boost::urls;

base::Status ValidateServer(std::string_view value) {
  if (value.empty()) return base::Fail("SERVER must not be empty");

  // A reference rather than an absolute URI, so that a bare host name or "//host" parses and is
  // then refused for what it lacks instead of as unparseable.
  auto parsed = base::ParseUrl(value, base::UrlForm::kReference);
  if (!parsed) return base::Fail(base::Error::Wrap("SERVER is not a valid URL: ", parsed.error()));
  const urls::url& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) {
    return base::Fail("SERVER must include a host");
  }
  if (u.has_userinfo()) return base::Fail("SERVER must not contain credentials");

  const std::string scheme = base::ToLower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme == "ws") {
    // The host as written (brackets and port removed, escapes kept): an escaped spelling of
    // "localhost" is not taken for the local machine.
    const auto host = u.encoded_host_address();
    if (!base::IsLoopbackHost(std::string_view(host.data(), host.size()))) {
      return base::Fail("SERVER may use ws:// only with a loopback host; use wss://");
    }
    return {};
  }
  if (scheme == "wss") return {};
  return base::Fail("SERVER must use ws:// or wss://, got " + base::Quote(scheme));
}

}  // namespace orwen::config
