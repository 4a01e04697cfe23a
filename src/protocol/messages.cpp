#include "protocol/messages.hpp"

namespace orwen::protocol {

const base::Error kErrTooLarge("protocol: message too large");

std::vector<std::string> Supported() { return {std::string(kProtocolVersion)}; }

bool Supports(std::string_view version) {
  for (const std::string& v : Supported()) {
    if (v == version) return true;
  }
  return false;
}

namespace {
constexpr std::string_view kEnrollPrefix = "Bearer enroll:";
constexpr std::string_view kAgentPrefix = "Bearer agent:";

std::string WithPrefix(std::string_view prefix, std::string_view value) {
  std::string out;
  out.reserve(prefix.size() + value.size());
  out.append(prefix).append(value);
  return out;
}
}  // namespace

// Both arguments were already limited to printable ASCII without spaces by the configuration
// and credential rules, so they are added as they are.
std::string EnrollAuthorization(std::string_view token) { return WithPrefix(kEnrollPrefix, token); }

std::string AgentAuthorization(std::string_view credential) {
  return WithPrefix(kAgentPrefix, credential);
}

}  // namespace orwen::protocol
