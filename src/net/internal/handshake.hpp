#pragma once
// The rules of the WebSocket opening handshake that are the agent's own: what it may send, and
// which answers it accepts. Pure functions over the header texts, so each rule is tested on a
// table of answers without a server.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orwen::net {

// "HTTP <status>" and, for a status HTTP names, its reason ("HTTP 401 Unauthorized").
std::string StatusText(unsigned status);

// Whether `value` may be sent as a header value: no control character but tab, which could end
// the header early and smuggle in lines of the sender's choosing.
bool IsSafeHeaderValue(std::string_view value);

// The Sec-WebSocket-Protocol offer: the subprotocols joined with ", ". Each must be an HTTP
// token.
base::Result<std::string> SubprotocolOffer(const std::vector<std::string>& subprotocols);

// Checks the server's Sec-WebSocket-Protocol fields (`answers`, one per field) against the
// offer and returns the subprotocol it selected, "" for none. It may select at most one, and
// only one that was offered (compared without regard to letter case).
base::Result<std::string> CheckSelectedSubprotocol(std::span<const std::string_view> answers,
                                                   const std::vector<std::string>& offered);

// Checks the server's Sec-WebSocket-Extensions fields, joined with ",", against the offer (exactly
// "permessage-deflate" when `deflate_offered`, else nothing) and tells whether the server asked
// for each message to be compressed on its own (client_no_context_takeover). A malformed answer
// fails the dial: the server would send frames the agent could not read.
base::Result<bool> CheckExtensionsAnswer(std::string_view extensions, bool deflate_offered);

// What the server's answer to the upgrade settled.
struct UpgradeAnswer {
  std::string subprotocol;           // "" when it selected none
  bool no_context_takeover = false;  // each message is to be compressed on its own
};

// The whole answer: its Sec-WebSocket-Protocol fields and its Sec-WebSocket-Extensions fields,
// one entry per field as the server sent them (a list may be split over several fields), checked
// against the offer as above.
base::Result<UpgradeAnswer> CheckUpgradeAnswer(std::span<const std::string_view> protocol_fields,
                                               std::span<const std::string_view> extension_fields,
                                               const std::vector<std::string>& offered,
                                               bool deflate_offered);

}  // namespace orwen::net
