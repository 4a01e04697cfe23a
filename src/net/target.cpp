#include "net/internal/target.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.hpp"

namespace orwen::net {

using base::Fail;
using base::Quote;
using base::Result;
namespace {

constexpr std::uint16_t kDefaultWsPort = 80;
constexpr std::uint16_t kDefaultWssPort = 443;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string Target::Authority() const {
  return host_text + ":" + std::to_string(port);
}

std::string Target::HostHeader() const {
  const std::uint16_t default_port = secure ? kDefaultWssPort : kDefaultWsPort;
  if (port == default_port) return host_text;
  return Authority();
}

bool IsIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("websocket: the server address is not a valid URL");
  const boost::urls::url_view& u = *parsed;
  Target t;
  const std::string scheme = Lower(u.scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return Fail("websocket: unsupported URL scheme " + Quote(scheme) + " (want ws or wss)");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = std::string(u.host_address());
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = std::string(u.host());
      break;
    default:
      return Fail("websocket: the server address has no usable host");
  }
  if (t.host.empty()) return Fail("websocket: the server address has no host");
  t.host_text = std::string(u.encoded_host());
  t.port = t.secure ? kDefaultWssPort : kDefaultWsPort;
  if (u.has_port()) {
    const std::string_view text = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
      return Fail("websocket: the server address has an invalid port");
    }
    t.port = static_cast<std::uint16_t>(value);
    t.port_given = true;
  }
  const std::string_view path = u.encoded_path();
  const std::string_view query = u.encoded_query();
  std::string request_target;
  request_target.reserve(path.size() + query.size() + 2);
  if (path.empty()) request_target.push_back('/');
  request_target.append(path);
  if (u.has_query()) {
    request_target.push_back('?');
    request_target.append(query);
  }
  t.path_and_query = std::move(request_target);
  return t;
}

}  // namespace orwen::net
