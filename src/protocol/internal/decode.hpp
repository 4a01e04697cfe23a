#pragma once
// The steps of DecodePanelMessage, visible to the module's tests. Internal to the protocol
// module: the agent uses DecodePanelMessage only.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace orwen::protocol {

// The lenient pass: the message's kind, read from the member whose key is "type" in any
// letter case (the last one counts). The data must be exactly one JSON object or null with
// only white space around it; other members are ignored whatever they hold; a missing or null
// "type" gives "". Fails with "protocol: " and the JSON reader's error.
base::Result<std::string> PeekType(std::string_view data);

// The strict pass: reads the first JSON value of `data` into the record. Keys match members
// in any letter case, the last duplicate counts, null leaves a member empty; an unknown key or
// a value that is not a string fails with "protocol: " and the reader's error. Anything but
// white space after the value fails with "protocol: trailing data after message". On failure
// the record is left as it was.
base::Status DecodeInto(std::string_view data, Registered& record);
base::Status DecodeInto(std::string_view data, ErrorMessage& record);

// "protocol: unknown message type " and the first kMaxCodeLen bytes of the kind, quoted
// (base::Quote).
base::Error UnknownType(std::string_view kind);

}  // namespace orwen::protocol
