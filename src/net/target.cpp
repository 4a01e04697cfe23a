/*
 * Turns a ws or wss URL into what a dial needs: the host to connect to and verify, the port, and
 * the path and query for the upgrade request. Parsing stops at the first unusable part with an
 * error, so a returned Target has a non-empty host and a port, given or defaulted. Of its two text
 * forms, the authority names the port even when it is the default, while the Host header drops it
 * then.
 */
#include "net/internal/target.hpp"

#include "base/format.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace orwen::net {

using base::Fail;
using base::Quote;
using base::Result;
namespace {

constexpr std::uint16_t kDefaultWsPort = 80;
constexpr std::uint16_t kDefaultWssPort = 443;

}  // namespace

std::string Target::Authority() const { return host_text + ":" + std::to_string(port); }

std::string Target::HostHeader() const {
  const std::uint16_t default_port = secure ? kDefaultWssPort : kDefaultWsPort;
  // wss on 443 gives the bare host; wss on 80 gives host:80.
  if (port == default_port) return host_text;
  return Authority();
}

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = base::ParseUrl(url);
  if (!parsed) return Fail("websocket: the server address is not a valid URL");
  const boost::urls::url& u = *parsed;
  Target t;
  const std::string scheme = base::ToLower(u.scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return Fail("websocket: unsupported URL scheme " + Quote(scheme) + " (want ws or wss)");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      // Without the brackets of an IPv6 literal, which host_text keeps: ::1 here, [::1] there.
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
    const Result<std::uint16_t> port = base::ParsePort(u.port());
    if (!port) return Fail("websocket: the server address has an invalid port");
    t.port = *port;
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
