// Temporary stand-ins for functions of the protocol and WebSocket modules that
// are not in this tree yet; they only let the transport tests link and are removed once those
// modules are merged. They follow the same rules closely enough for the link's tests.

#include <cmath>

#include <boost/json.hpp>

#include "platform/websocket.hpp"
#include "protocol/messages.hpp"
#include "transport/dependencies.hpp"

namespace orwen {

namespace protocol {

const Error ErrTooLarge("protocol: message too large");

std::vector<std::string> Supported() { return {"orwen.v1"}; }
bool Supports(std::string_view version) { return version == "orwen.v1"; }
std::string EnrollAuthorization(std::string_view token) {
  return "Bearer enroll:" + std::string(token);
}
std::string AgentAuthorization(std::string_view c) { return "Bearer agent:" + std::string(c); }

platform::Status checkCredential(std::string_view name, std::string_view value) {
  bool ok = !value.empty() && value.size() <= 128;
  for (char c : value) ok = ok && c >= '!' && c <= '~' && c != '.';
  if (!ok) return platform::Fail("protocol: invalid " + std::string(name));
  return {};
}

platform::Result<std::string> Marshal(AnyMessage& m) {
  boost::json::object o;
  if (auto* h = std::get_if<HostInfo>(&m)) {
    h->Type = "host_info";
    o["type"] = h->Type;
    o["hostname"] = h->Hostname;
  } else if (auto* s = std::get_if<Metrics>(&m)) {
    s->Type = "metrics";
    o["type"] = s->Type;
    o["ts"] = s->TS;
    if (s->CPUPercent) {
      if (!std::isfinite(*s->CPUPercent)) return platform::Fail("json: unsupported value");
      o["cpu_percent"] = *s->CPUPercent;
    }
  } else {
    return platform::Fail("protocol: cannot marshal this kind");
  }
  return boost::json::serialize(o);
}

platform::Result<PanelMessage> DecodePanelMessage(std::string_view data) {
  if (data.size() > MaxAgentRead) return platform::Fail(ErrTooLarge);
  boost::system::error_code ec;
  auto v = boost::json::parse(data, ec);
  if (ec || !v.is_object()) return platform::Fail("protocol: invalid message");
  auto& o = v.as_object();
  auto str = [&](const char* k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  if (str("type") == "registered") {
    Registered r;
    r.AgentID = str("agent_id");
    r.Secret = str("secret");
    if (auto s = checkCredential("agent_id", r.AgentID); !s) return platform::Fail(s.error());
    if (auto s = checkCredential("secret", r.Secret); !s) return platform::Fail(s.error());
    return r;
  }
  if (str("type") == "error") {
    ErrorMessage e;
    e.Code = str("code");
    e.Message = str("message");
    return e;
  }
  return platform::Fail("protocol: unknown message type");
}

}  // namespace protocol

namespace platform::ws {
std::string_view MessageTypeName(MessageType type) {
  return type == MessageType::Text ? "MessageText" : "MessageBinary";
}
boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> Dial(Context,
                                                                                  std::string,
                                                                                  DialOptions) {
  co_return tl::unexpected(DialError{Error("ws: no client in this build"), 0});
}
}  // namespace platform::ws

}  // namespace orwen
