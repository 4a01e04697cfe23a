#pragma once
// The four messages exchanged with the panel, the protocol's limits, its version token and
// the two Authorization header forms. Members are in wire order; optional members are real
// optionals (absent is not zero).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace orwen::protocol {

// The largest message the agent accepts from the panel.
inline constexpr std::size_t kMaxAgentRead = 4096;
// The largest message an agent may send to the panel (the agent does not test its own size).
inline constexpr std::size_t kMaxPanelRead = 65536;
// The most entries in "net".
inline constexpr std::size_t kMaxInterfaces = 64;

// The WebSocket subprotocol token of protocol version 1, the only version this side speaks.
inline constexpr std::string_view kProtocolVersion = "orwen.v1";

// Returned by the decoder for an oversized message: "protocol: message too large".
extern const base::Error kErrTooLarge;

// Agent to panel: the host description, first message of every connection.
struct HostInfo {
  // The "type" member on the wire.
  static constexpr std::string_view kType = "host_info";

  std::string hostname;
  std::string os;
  std::string platform;
  std::string platform_version;
  std::string kernel;
  std::string arch;
  std::string cpu_model;
  std::int64_t cpu_cores = 0;
  std::string agent_version;
  std::int64_t interval_ms = 0;

  // Cleans the eight descriptive strings in place (no control characters, at most
  // kMaxStringLen characters each).
  void Normalize();
};

// The "rx"/"tx" pair of one interface.
struct NetCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const NetCounters&) const = default;
};

// Agent to panel: one sample.
struct Metrics {
  // The "type" member on the wire.
  static constexpr std::string_view kType = "metrics";

  std::int64_t ts = 0;
  std::int64_t mono_ms = 0;
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> mem_total;
  std::optional<std::uint64_t> mem_used;
  std::optional<std::uint64_t> swap_total;
  std::optional<std::uint64_t> swap_used;
  std::optional<double> load1;
  std::optional<double> load5;
  std::optional<double> load15;
  std::optional<std::uint64_t> disk_total;
  std::optional<std::uint64_t> disk_used;
  std::optional<std::uint64_t> disk_free;
  std::optional<std::map<std::string, NetCounters>> net;  // ordered by name, as written
  std::optional<std::uint64_t> uptime;
};

// Panel to agent: the answer to an enrolment.
struct Registered {
  // The "type" member on the wire.
  static constexpr std::string_view kType = "registered";

  std::string agent_id;
  std::string secret;

  // The identity and secret rules (CheckCredential), identity first.
  base::Status Validate() const;
};

// Panel to agent: a reported problem.
struct ErrorMessage {
  // The "type" member on the wire.
  static constexpr std::string_view kType = "error";

  std::string code;
  std::string message;

  // Cleans the message in place (no control characters, at most kMaxMessageLen characters).
  void Normalize();
  // The code rule: 1 to kMaxCodeLen bytes of a-z, 0-9 and "_".
  base::Status Validate() const;
};

// What the decoder returns.
using PanelMessage = std::variant<Registered, ErrorMessage>;
// What the encoder accepts.
using AnyMessage = std::variant<HostInfo, Metrics, Registered, ErrorMessage>;

// The subprotocol tokens this side speaks (a new list on every call): "orwen.v1".
std::vector<std::string> Supported();
// Whether `version` is one of Supported(), compared exactly.
bool Supports(std::string_view version);

// "Bearer enroll:" + token.
std::string EnrollAuthorization(std::string_view token);
// "Bearer agent:" + credential.
std::string AgentAuthorization(std::string_view credential);

}  // namespace orwen::protocol
