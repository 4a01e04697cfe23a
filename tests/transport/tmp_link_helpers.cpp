// Temporary stand-ins for the WebSocket module's two functions, which are not in this tree yet;
// they only let the transport tests link and go as soon as that module is merged.

#include "platform/websocket.hpp"

namespace orwen::platform::ws {

std::string_view MessageTypeName(MessageType type) {
  return type == MessageType::Text ? "MessageText" : "MessageBinary";
}

boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> Dial(Context,
                                                                                  std::string,
                                                                                  DialOptions) {
  co_return tl::unexpected(DialError{Error("ws: no client in this build"), 0});
}

}  // namespace orwen::platform::ws
