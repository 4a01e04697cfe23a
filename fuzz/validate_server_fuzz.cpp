// Feeds arbitrary text to the panel address rules. An accepted address must really be a ws://
// or wss:// URL with a host and no credentials, and plain ws:// only towards a loopback host;
// the loopback test must never take a name or address for local that is not.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "config/server_address.hpp"
#include "fuzz_check.hpp"

using namespace orwen;
using orwen::fuzz::Check;

namespace {

// The authority of "scheme://authority/...": up to the first '/', '?' or '#'.
std::string_view AuthorityAfter(std::string_view url, std::size_t scheme_len) {
  std::string_view rest = url.substr(scheme_len + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Whether `host` (brackets removed) could only be a loopback spelling: "localhost", a
// dotted-quad starting with 127, or an IPv6 literal (the exact v6 rules are the parser's).
bool PlausiblyLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (host.starts_with("127.")) return true;
  return host.find(':') != std::string_view::npos;
}

// Names that begin with four numbers ("10.0.0.5.nip.io") are names: built from the input as
// "<scheme>://<a.b.c.d>.<label>[:port]/<path>", such an address is accepted over wss:// and,
// not being a loopback address, refused over ws://.
void CheckDottedQuadName(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return;
  std::string host = std::to_string(data[0]) + "." + std::to_string(data[1]) + "." +
                     std::to_string(data[2]) + "." + std::to_string(data[3]) + ".";
  std::string label;
  std::size_t i = 6;
  for (; i < size && label.size() < 20; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '/') break;
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') label += c;
  }
  if (label.empty() || !std::isalpha(static_cast<unsigned char>(label.front()))) return;
  host += label;
  const std::string port = data[4] % 2 == 0 ? "" : ":" + std::to_string(1 + data[5]);
  const std::string path = "/p" + std::to_string(i);
  Check(config::ValidateServer("wss://" + host + port + path).has_value());
  const auto ws = config::ValidateServer("ws://" + host + port + path);
  Check(!ws && ws.error().text() == "SERVER may use ws:// only with a loopback host; use wss://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckDottedQuadName(data, size);

  if (base::IsLoopbackHost(in)) Check(PlausiblyLoopback(in));

  const auto st = config::ValidateServer(in);
  const auto again = config::ValidateServer(in);
  Check(st.has_value() == again.has_value());
  if (!st) {
    Check(!st.error().text().empty() && st.error().text() == again.error().text());
    return 0;
  }

  const std::string low = base::ToLower(in.substr(0, 6));
  const bool ws = low.starts_with("ws://");
  Check(ws || low.starts_with("wss://"));
  const std::string_view authority = AuthorityAfter(in, ws ? 2 : 3);
  Check(!authority.empty());
  Check(authority.find('@') == std::string_view::npos);
  if (ws) {
    std::string_view host = authority;
    if (host.starts_with('[')) {
      host = host.substr(1, host.find(']') - 1);
    } else {
      host = host.substr(0, host.rfind(':'));
    }
    Check(base::IsLoopbackHost(host));
  }
  return 0;
}
