#pragma once
// The panel's side of the agent's own messages, for tests: the checks a receiving panel makes
// of a host description and of a sample (strings clean and within their limits, figures within
// theirs, used never above total). The agent itself never checks what it sends.

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace orwen::protocol::testing {

// Clean strings within their limits, a plausible processor count and an interval within the
// configurable range.
base::Status ValidateHostInfo(const HostInfo& h);

// Figures within their limits, used never above total, at most kMaxInterfaces interfaces with
// sane names.
base::Status ValidateMetrics(const Metrics& m);

}  // namespace orwen::protocol::testing
