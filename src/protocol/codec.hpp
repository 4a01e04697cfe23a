#pragma once
// The JSON codec of the panel link: Marshal encodes every message for sending,
// DecodePanelMessage decodes and checks every message received from the panel.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace orwen::protocol {

// Encodes one message as a single JSON object without white space: first "type" with the
// record's kind ("host_info", "metrics", "registered", "error"), then the members in the
// record's field order; absent optionals are left out, and "net" too when it is absent or
// empty. It neither validates nor normalises. Fails only on a non-finite float, with the JSON
// writer's error, and then returns no bytes.
base::Result<std::string> Marshal(const HostInfo& m);
base::Result<std::string> Marshal(const Metrics& m);
base::Result<std::string> Marshal(const Registered& m);
base::Result<std::string> Marshal(const ErrorMessage& m);
base::Result<std::string> Marshal(const AnyMessage& m);

// Decodes and checks one message from the panel: at most kMaxAgentRead bytes (else
// kErrTooLarge), a lenient read of its "type", a strict read into the kind's record, then the
// record's Normalize and Validate. Returns a Registered or an ErrorMessage, or an error and no
// message.
base::Result<PanelMessage> DecodePanelMessage(std::string_view data);

}  // namespace orwen::protocol
