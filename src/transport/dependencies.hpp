#pragma once
// What the panel link calls in the protocol and configuration modules. Their headers are
// included when present; until they are, the same signatures are declared here so that this
// module builds on its own. Once both modules are in the tree, the fallback never applies.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "protocol/messages.hpp"

#if __has_include("protocol/validate.hpp")
#include "protocol/validate.hpp"
#else
namespace orwen::protocol {
platform::Status checkCredential(std::string_view name, std::string_view value);
}  // namespace orwen::protocol
#endif

#if __has_include("protocol/codec.hpp")
#include "protocol/codec.hpp"
#else
namespace orwen::protocol {
platform::Result<std::string> Marshal(AnyMessage& m);
platform::Result<PanelMessage> DecodePanelMessage(std::string_view data);
}  // namespace orwen::protocol
#endif

#if __has_include("config/server_address.hpp")
#include "config/server_address.hpp"
#else
namespace orwen::config {
platform::Status ValidateServer(std::string_view value);
}  // namespace orwen::config
#endif
