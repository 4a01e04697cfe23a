#pragma once
// Rules on the panel's address (SERVER): a ws:// or wss:// URL with a host and no credentials,
// where plain ws:// is allowed only towards the local machine.

#include <string_view>

#include "base/error.hpp"

namespace orwen::config {

// No error when `value` is an acceptable panel address; otherwise the reason, e.g.
// "SERVER may use ws:// only with a loopback host; use wss://".
base::Status ValidateServer(std::string_view value);

}  // namespace orwen::config
