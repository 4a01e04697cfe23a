#pragma once
// Rules on the panel's address (SERVER): a ws:// or wss:// URL with a host and no credentials,
// where plain ws:// is allowed only towards the local machine.

#include <string_view>

#include "base/error.hpp"

namespace orwen::config {

// No error when `value` is an acceptable panel address; otherwise the reason, e.g.
// "SERVER may use ws:// only with a loopback host; use wss://".
base::Status ValidateServer(std::string_view value);

// Whether `host` (a host name or an IP address literal, without brackets or port) denotes the
// local machine: exactly "localhost", 127.0.0.0/8, ::1, or ::ffff:127.x.y.z. Nothing is resolved.
bool IsLoopback(std::string_view host);

}  // namespace orwen::config
