#include "base/url.hpp"

#include <string>

#include <boost/url/parse.hpp>

namespace orwen::base {

namespace urls = boost::urls;

namespace {

// The host as written in the authority of `text` ("//" then up to "/", "?" or "#"), without
// user information and port; empty when there is no authority or the host is bracketed.
std::string_view WrittenHost(std::string_view text, std::size_t authority_at) {
  std::string_view authority = text.substr(authority_at);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return {};
  return authority.substr(0, authority.find(':'));
}

}  // namespace

Result<urls::url> ParseUrl(std::string_view text, UrlForm form) {
  // Boost.URL takes its own string_view, which a std::string_view converts to (its name moved
  // from boost::urls to boost::core between Boost releases).
  const auto parse = [form](std::string_view s) {
    return form == UrlForm::kAbsolute ? urls::parse_uri(s) : urls::parse_uri_reference(s);
  };
  auto parsed = parse(text);
  if (!parsed) return Fail(Error(parsed.error().message(), parsed.error()));
  if (parsed->host_type() != urls::host_type::ipv4) return urls::url(*parsed);

  // An IPv4 host must be the whole host as written; otherwise it is the leading part of a name.
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return urls::url(*parsed);
  const std::string_view host = WrittenHost(text, slashes + 2);
  const auto address = parsed->encoded_host();
  if (host == std::string_view(address.data(), address.size())) return urls::url(*parsed);

  // Parse again with a plain name in the host's place, then put the real host back as a name.
  std::string stand_in(text.substr(0, slashes + 2));
  const auto host_at = static_cast<std::size_t>(host.data() - text.data());
  stand_in += text.substr(slashes + 2, host_at - slashes - 2);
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
