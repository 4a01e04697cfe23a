#include "net/internal/proxy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/format.hpp"
#include "base/ip.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace orwen::net {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;
namespace {

constexpr std::uint64_t kIpv4Bits = 32;
constexpr std::uint64_t kIpv6Bits = 128;

// A NO_PROXY entry's host and port: "host:port", "[v6]:port", "[v6]", a bare name or address.
struct EntryHostPort {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// Fails when a port is present but is not a valid one, or a bracket is left open.
Result<EntryHostPort> SplitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return Fail("unclosed bracket");
    const std::string_view host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return EntryHostPort{host, std::nullopt};
    if (rest.front() != ':') return Fail("text after the bracket");
    Result<std::uint16_t> port = base::ParsePort(rest.substr(1));
    if (!port) return Fail(port.error());
    return EntryHostPort{host, *port};
  }
  // A bare IPv6 address holds several colons and no port.
  if (std::count(entry.begin(), entry.end(), ':') != 1) return EntryHostPort{entry, std::nullopt};
  const auto colon = entry.find(':');
  Result<std::uint16_t> port = base::ParsePort(entry.substr(colon + 1));
  if (!port) return Fail(port.error());
  return EntryHostPort{entry.substr(0, colon), *port};
}

bool CidrContains(std::string_view entry, const Result<base::IpAddress>& host) {
  if (!host) return false;
  const auto slash = entry.find('/');
  const Result<base::IpAddress> net = base::ParseIp(entry.substr(0, slash));
  if (!net) return false;
  const Result<std::uint64_t> prefix = base::ParseUint(entry.substr(slash + 1), 10, 8);
  if (!prefix || *prefix > (net->v4 ? kIpv4Bits : kIpv6Bits)) return false;
  return host->InPrefix(*net, static_cast<unsigned>(*prefix));
}

std::string_view StripTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// The host as a resolver sees it: brackets, letter case and a final dot do not matter.
std::string ResolverForm(std::string_view host) {
  return base::ToLower(StripTrailingDot(StripBrackets(host)));
}

}  // namespace

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes (the last group padded) and a final NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ProxyUrl::Redacted() const {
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

std::string ProxyUrl::BasicAuthorization() const {
  return "Basic " + Base64(username + ":" + password);
}

Result<ProxyUrl> ParseProxyUrl(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = base::ParseUrl(text);
  if (!parsed) return Fail("the proxy address is not a valid URL");
  const boost::urls::url& u = *parsed;
  const std::string scheme = base::ToLower(u.scheme());
  ProxyUrl out;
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
      out.host = base::ToLower(u.host());
      break;
    default:
      return Fail("the proxy address has no usable host");
  }
  if (out.host.empty()) return Fail("the proxy address has no host");
  out.port = out.tls ? kDefaultHttpsPort : kDefaultHttpPort;
  if (u.has_port()) {
    const Result<std::uint16_t> port = base::ParsePort(u.port());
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

bool IsLoopbackForProxy(std::string_view host) { return base::IsLoopbackHost(ResolverForm(host)); }

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  const std::string name = ResolverForm(host);
  const Result<base::IpAddress> host_ip = base::ParseIp(name);

  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = base::ToLower(base::TrimSpace(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (CidrContains(entry, host_ip)) return true;
      continue;
    }
    const Result<EntryHostPort> split = SplitHostPort(entry);
    if (!split) continue;
    if (split->port && *split->port != port) continue;
    std::string_view entry_host = split->host;
    if (const Result<base::IpAddress> entry_ip = base::ParseIp(entry_host)) {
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

std::string LookupProxyEnv(const base::EnvLookup& getenv, std::string_view upper) {
  std::string value = getenv(upper);
  if (!value.empty()) return value;
  return getenv(base::ToLower(upper));
}

Result<std::optional<ProxyUrl>> ProxyFor(bool secure, std::string_view host, std::uint16_t port,
                                         const base::EnvLookup& getenv) {
  const std::string_view var = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
  const std::string raw = LookupProxyEnv(getenv, var);
  if (base::TrimSpace(raw).empty()) return std::optional<ProxyUrl>();
  if (IsLoopbackForProxy(host)) return std::optional<ProxyUrl>();
  if (NoProxyMatches(LookupProxyEnv(getenv, "NO_PROXY"), host, port)) {
    return std::optional<ProxyUrl>();
  }
  auto proxy = ParseProxyUrl(raw);
  if (!proxy) return Fail(Error::Wrap("websocket: " + std::string(var) + ": ", proxy.error()));
  return std::optional<ProxyUrl>(std::move(*proxy));
}

}  // namespace orwen::net
