#include "net/internal/proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.hpp"

namespace orwen::net {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;
namespace {

namespace ip = boost::asio::ip;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  unsigned value = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An IP literal (IPv6 with or without brackets), IPv4-mapped IPv6 addresses seen as IPv4.
std::optional<ip::address> ParseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

// Whether the first `prefix` bits of the two addresses (same family) agree.
bool PrefixMatches(const ip::address& a, const ip::address& net, unsigned prefix) {
  auto compare = [prefix](const auto& x, const auto& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const unsigned bits = i * 8;
      if (bits >= prefix) break;
      const unsigned take = std::min(8u, prefix - bits);
      const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4() && net.is_v4()) return compare(a.to_v4().to_bytes(), net.to_v4().to_bytes());
  if (a.is_v6() && net.is_v6()) return compare(a.to_v6().to_bytes(), net.to_v6().to_bytes());
  return false;
}

bool CidrContains(std::string_view entry, const std::optional<ip::address>& host) {
  if (!host) return false;
  const auto slash = entry.find('/');
  const auto net = ParseIP(entry.substr(0, slash));
  if (!net) return false;
  const std::string_view bits = entry.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return false;
  if (prefix > (net->is_v4() ? 32u : 128u)) return false;
  return PrefixMatches(*host, *net, prefix);
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare IPv6 address into host and optional port.
// Returns false when a port is present but not a valid number.
bool SplitHostPort(std::string_view entry, std::string_view& host,
                   std::optional<std::uint16_t>& port) {
  port.reset();
  host = entry;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = ParsePort(rest.substr(1));
    return port.has_value();
  }
  if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const auto colon = entry.find(':');
    host = entry.substr(0, colon);
    port = ParsePort(entry.substr(colon + 1));
    return port.has_value();
  }
  return true;
}

std::string_view StripTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ProxyURL::Redacted() const {
  std::string out = tls ? "https://" : "http://";
  if (has_user) {
    out += username;
    if (!password.empty()) out += ":xxxxx";
    out += '@';
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port);
  return out;
}

std::string ProxyURL::BasicAuthorization() const {
  return "Basic " + Base64(username + ":" + password);
}

Result<ProxyURL> ParseProxyURL(std::string_view raw) {
  std::string text(Trim(raw));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail("the proxy address is not a valid URL");
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = Lower(u.scheme());
  ProxyURL out;
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return Fail("unsupported proxy scheme " + Quote(scheme) +
                " (only http and https proxies are supported)");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      out.host = std::string(u.host_address());
      break;
    case boost::urls::host_type::name:
      out.host = Lower(u.host());
      break;
    default:
      return Fail("the proxy address has no usable host");
  }
  if (out.host.empty()) return Fail("the proxy address has no host");
  out.port = out.tls ? kDefaultHttpsPort : kDefaultHttpPort;
  if (u.has_port()) {
    const auto port = ParsePort(u.port());
    if (!port) return Fail("the proxy address has an invalid port");
    out.port = *port;
  }
  if (u.has_userinfo()) {
    out.has_user = true;
    out.username = std::string(u.user());
    out.password = std::string(u.password());
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string name = Lower(StripTrailingDot(host));
  if (name == "localhost") return true;
  const auto addr = ParseIP(name);
  return addr && addr->is_loopback();
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  const std::string name = Lower(StripTrailingDot(bare));
  const auto host_ip = ParseIP(name);

  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (CidrContains(entry, host_ip)) return true;
      continue;
    }
    std::string_view entry_host;
    std::optional<std::uint16_t> entry_port;
    if (!SplitHostPort(entry, entry_host, entry_port)) continue;
    if (entry_port && *entry_port != port) continue;
    if (const auto entry_ip = ParseIP(entry_host)) {
      if (host_ip && *host_ip == *entry_ip) return true;
      continue;
    }
    if (host_ip) continue;  // a name entry never matches an IP literal
    if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
    if (entry_host.starts_with(".")) entry_host.remove_prefix(1);
    entry_host = StripTrailingDot(entry_host);
    if (entry_host.empty()) continue;
    if (name == entry_host) return true;
    if (name.size() > entry_host.size() && name.ends_with(entry_host) &&
        name[name.size() - entry_host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string LookupProxyEnv(const EnvLookup& getenv, std::string_view upper) {
  std::string value = getenv(upper);
  if (!value.empty()) return value;
  return getenv(Lower(upper));
}

Result<std::optional<ProxyURL>> ProxyFor(bool secure, std::string_view host, std::uint16_t port,
                                         const EnvLookup& getenv) {
  const std::string_view var = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
  const std::string raw = LookupProxyEnv(getenv, var);
  if (Trim(raw).empty()) return std::optional<ProxyURL>();
  if (IsLoopbackHost(host)) return std::optional<ProxyURL>();
  if (NoProxyMatches(LookupProxyEnv(getenv, "NO_PROXY"), host, port)) {
    return std::optional<ProxyURL>();
  }
  auto proxy = ParseProxyURL(raw);
  if (!proxy) return Fail(Error::Wrap("websocket: " + std::string(var) + ": ", proxy.error()));
  return std::optional<ProxyURL>(std::move(*proxy));
}

}  // namespace orwen::net
