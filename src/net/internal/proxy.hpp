#pragma once
// Choosing the proxy for one WebSocket dial from the environment: HTTPS_PROXY for wss,
// HTTP_PROXY for ws, NO_PROXY for exceptions (each also in lower case; the upper-case name wins
// when both are set and non-empty). Loopback hosts are never proxied. Pure: the environment is
// read through the function the caller passes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace orwen::net {

inline constexpr std::uint16_t kDefaultHttpPort = 80;
inline constexpr std::uint16_t kDefaultHttpsPort = 443;

struct ProxyUrl {
  bool tls = false;  // https:// proxy: TLS to the proxy itself before CONNECT
  std::string host;  // without brackets for IPv6
  std::uint16_t port = kDefaultHttpPort;
  bool has_user = false;
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded; never shown

  // The proxy for messages: "http://user:xxxxx@host:port", the password masked.
  std::string Redacted() const;
  // The value of Proxy-Authorization: "Basic " and base64 of "user:password".
  std::string BasicAuthorization() const;
};

// Parses a proxy address; one without a scheme is taken as http. Only http and https proxies
// are supported. The error text never repeats the address (it may hold a password).
base::Result<ProxyUrl> ParseProxyUrl(std::string_view raw);

// Whether NO_PROXY (comma-separated entries: "*", host names matching themselves and their
// subdomains with or without a leading "." or "*.", IP addresses, CIDR ranges, each optionally
// followed by ":port") exempts `host`:`port`.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// Whether a dial to `host` goes to this machine, and so never through a proxy: the agent's
// loopback rule (base::IsLoopbackHost) applied to the host as a resolver sees it, with letter
// case and a final dot ignored ("LOCALHOST.", "[::1]").
bool IsLoopbackForProxy(std::string_view host);

// The first non-empty value of `upper` and its lower-case form, or empty.
std::string LookupProxyEnv(const base::EnvLookup& getenv, std::string_view upper);

// The proxy to use for a dial to `host`:`port` (`secure` for wss), or nothing for a direct
// connection. Fails when the applicable variable holds an unusable address.
base::Result<std::optional<ProxyUrl>> ProxyFor(bool secure, std::string_view host,
                                               std::uint16_t port, const base::EnvLookup& getenv);

// Base64 (standard alphabet, padded).
std::string Base64(std::string_view data);

}  // namespace orwen::net
