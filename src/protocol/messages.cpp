#include "protocol/messages.hpp"

namespace orwen::protocol {

const Error ErrTooLarge("protocol: message too large");

std::vector<std::string> Supported() { return {std::string(ProtocolVersion)}; }

bool Supports(std::string_view version) {
  for (const std::string& v : Supported()) {
    if (v == version) return true;
  }
  return false;
}

namespace {
constexpr std::string_view kEnrollPrefix = "Bearer enroll:";
constexpr std::string_view kAgentPrefix = "Bearer agent:";

std::string withPrefix(std::string_view prefix, std::string_view value) {
  std::string out;
  out.reserve(prefix.size() + value.size());
  out.append(prefix).append(value);
  return out;
}
}  // namespace

// Both arguments were already limited to printable ASCII without spaces by the configuration
// and credential rules, so they are added as they are.
std::string EnrollAuthorization(std::string_view token) { return withPrefix(kEnrollPrefix, token); }

std::string AgentAuthorization(std::string_view credential) {
  return withPrefix(kAgentPrefix, credential);
}

}  // namespace orwen::protocol
