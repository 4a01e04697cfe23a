// One WebSocket session with the panel: authenticate, dial, check the protocol version,
// register when enrolling, send the host description, then stream samples until the
// connection fails, the panel says anything, or the agent stops.

#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/format.hpp"
#include "protocol/codec.hpp"
#include "transport/client.hpp"
#include "transport/internal/credential.hpp"
#include "transport/internal/waker.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
namespace ws = net;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Runs a callable when the scope ends, on every path.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { f_(); }

 private:
  F f_;
};

}  // namespace

Error panelMessageError(const protocol::PanelMessage& message) {
  return std::visit(
      [](const auto& m) -> Error {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, protocol::ErrorMessage>) {
          return Error("transport: the panel reported " + m.Code + ": " + m.Message);
        } else {
          static_assert(std::is_same_v<T, protocol::Registered>, "a new panel message kind");
          return Error("transport: the panel sent an unexpected registration result");
        }
      },
      message);
}

Result<Client::Authorization> Client::authorization() const {
  auto stored = loadCredential(opts_.CredentialPath);
  if (!stored) return Fail(stored.error());
  if (!opts_.Token.empty() && (stored->empty() || enrollAgain_.load())) {
    return Authorization{true, protocol::EnrollAuthorization(opts_.Token)};
  }
  if (!stored->empty()) return Authorization{false, protocol::AgentAuthorization(*stored)};
  return Fail("transport: no stored credential and no TOKEN in the configuration");
}

void Client::credentialRejected() {
  if (opts_.Token.empty()) return;  // without a token the stored credential is all there is
  bool expected = false;
  if (enrollAgain_.compare_exchange_strong(expected, true)) {
    logger().Warn(
        "the panel rejected the stored credential; registering again with the configured token");
  }
}

asio::awaitable<Result<protocol::PanelMessage>> Client::readOne(Context ctx, ws::Connection& conn) {
  auto msg = co_await conn.Read(ctx);
  if (!msg) co_return Fail(msg.error());
  if (msg->type != ws::MessageType::Text) {
    co_return Fail("transport: the panel sent a " + std::string(ws::MessageTypeName(msg->type)) +
                   " message");
  }
  co_return protocol::DecodePanelMessage(msg->data);
}

asio::awaitable<Status> Client::registerAgent(Context ctx, ws::Connection& conn) {
  const Context limited = Context::WithTimeout(ctx, opts_.RegisterTimeout);
  auto msg = co_await readOne(limited, conn);
  limited.Cancel();
  if (!msg) {
    co_return Fail(Error::Wrap("transport: waiting for the registration result: ", msg.error()));
  }
  const auto* reg = std::get_if<protocol::Registered>(&*msg);
  if (reg == nullptr) co_return Fail(panelMessageError(*msg));
  if (auto s = saveCredential(opts_.CredentialPath, reg->AgentID + "." + reg->Secret); !s) {
    co_return Fail(Error::Wrap("transport: storing the credential: ", s.error()));
  }
  enrollAgain_.store(false);
  logger().Info("registered with the panel", {{"agent_id", reg->AgentID}});
  co_return Status{};
}

asio::awaitable<Status> Client::read(Context ctx, std::shared_ptr<ws::Connection> conn,
                                     bool enrolled) {
  auto msg = co_await readOne(ctx, *conn);
  if (!msg) co_return Fail(msg.error());
  if (const auto* e = std::get_if<protocol::ErrorMessage>(&*msg);
      e != nullptr && e->Code == "unauthorized" && !enrolled) {
    credentialRejected();
  }
  co_return Fail(panelMessageError(*msg));
}

asio::awaitable<Status> Client::write(Context ctx, ws::Connection& conn,
                                      protocol::AnyMessage message) {
  auto data = protocol::Marshal(message);
  if (!data) co_return Fail(data.error());
  const Context limited = Context::WithTimeout(ctx, opts_.WriteTimeout);
  auto result = co_await conn.Write(limited, ws::MessageType::Text, *data);
  limited.Cancel();
  co_return result;
}

asio::awaitable<Client::SessionResult> Client::session(Context ctx, HostInfoFunc hostInfo) {
  auto auth = authorization();
  if (!auth) co_return SessionResult{false, Fail(auth.error())};

  const ws::Dialer dial = opts_.HTTPClient ? opts_.HTTPClient : ws::Dialer(ws::Dial);
  ws::DialOptions options;
  options.authorization = auth->header;
  options.subprotocols = protocol::Supported();
  options.compression = true;
  const Context handshake = Context::WithTimeout(ctx, opts_.HandshakeTimeout);
  auto dialed = co_await dial(handshake, opts_.Server, std::move(options));
  handshake.Cancel();
  if (!dialed) {
    if (!auth->enrolling && dialed.error().http_status == 401) credentialRejected();
    co_return SessionResult{false, Fail(dialed.error().error)};
  }

  const std::shared_ptr<ws::Connection> conn = std::move(*dialed);
  // The session context ends every read and write of this session; whatever way the session
  // returns, it is cancelled and the connection dropped without a closing handshake.
  const Context sessionCtx = Context::WithCancel(ctx);
  OnExit release([&] {
    sessionCtx.Cancel();
    conn->CloseNow();
  });

  if (const std::string sub = conn->Subprotocol(); !protocol::Supports(sub)) {
    co_return SessionResult{
        false, Fail("transport: the panel agreed to no protocol version this agent speaks: " +
                    base::Quote(sub))};
  }
  conn->SetReadLimit(protocol::MaxAgentRead);

  if (auth->enrolling) {
    if (auto s = co_await registerAgent(sessionCtx, *conn); !s) {
      co_return SessionResult{false, Fail(s.error())};
    }
  }

  if (auto s = co_await write(sessionCtx, *conn, hostInfo(sessionCtx)); !s) {
    co_return SessionResult{false, Fail(s.error())};
  }

  // Streaming. The reader runs beside this loop and reports through a slot of its own that
  // outlives the session, so a late result after the session has returned is simply dropped.
  const auto ex = co_await asio::this_coro::executor;
  Waker waker(ex);
  auto readResult = std::make_shared<std::optional<Error>>();
  asio::co_spawn(ex, read(sessionCtx, conn, auth->enrolling),
                 [readResult, wake = waker.Handle()](std::exception_ptr, Status s) {
                   *readResult =
                       s ? Error("transport: the reader ended without an error") : s.error();
                   wake();
                 });
  const auto ctxWatch = sessionCtx.OnDone(waker.Handle());
  const auto slotWatch = q_.signal().watch(waker.Handle());

  for (;;) {
    if (sessionCtx.Done()) co_return SessionResult{true, Status{}};
    if (*readResult) co_return SessionResult{true, Fail(**readResult)};
    if (q_.signal().tryReceive()) {
      // A signal whose sample was already sent finds the slot empty: keep waiting.
      if (auto m = take()) {
        if (auto s = co_await write(sessionCtx, *conn, std::move(*m)); !s) {
          co_return SessionResult{true, Fail(s.error())};
        }
      }
      continue;
    }
    co_await waker.Wait();
  }
}

}  // namespace orwen::transport
