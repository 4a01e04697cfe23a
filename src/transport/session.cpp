// One WebSocket session with the panel: authenticate, dial, check the protocol version,
// register when enrolling, send the host description, then stream samples until the
// connection fails, the panel says anything, or the agent stops.

#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/format.hpp"
#include "base/scope_exit.hpp"
#include "base/waker.hpp"
#include "protocol/codec.hpp"
#include "transport/internal/credential.hpp"
#include "transport/internal/link.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

Error PanelMessageError(const protocol::PanelMessage& message) {
  return std::visit(
      [](const auto& m) -> Error {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, protocol::ErrorMessage>) {
          return Error("transport: the panel reported " + m.code + ": " + m.message);
        } else {
          static_assert(std::is_same_v<T, protocol::Registered>, "a new panel message kind");
          return Error("transport: the panel sent an unexpected registration result");
        }
      },
      message);
}

Result<Link::Authorization> Link::ChooseAuthorization() const {
  auto stored = LoadCredential(opts_.credential_path);
  if (!stored) return Fail(stored.error());
  if (!opts_.token.empty() && (stored->empty() || enroll_again_.load())) {
    return Authorization{true, protocol::EnrollAuthorization(opts_.token)};
  }
  if (!stored->empty()) return Authorization{false, protocol::AgentAuthorization(*stored)};
  return Fail("transport: no stored credential and no TOKEN in the configuration");
}

void Link::CredentialRejected() {
  if (opts_.token.empty()) return;  // without a token the stored credential is all there is
  bool expected = false;
  if (enroll_again_.compare_exchange_strong(expected, true)) {
    logger().Warn(
        "the panel rejected the stored credential; registering again with the configured token");
  }
}

asio::awaitable<Result<protocol::PanelMessage>> Link::ReadOne(Context ctx, net::Connection& conn) {
  auto msg = co_await conn.Read(ctx);
  if (!msg) co_return Fail(msg.error());
  if (msg->type != net::MessageType::kText) {
    co_return Fail("transport: the panel sent a " + std::string(net::MessageTypeName(msg->type)) +
                   " message");
  }
  co_return protocol::DecodePanelMessage(msg->data);
}

asio::awaitable<Status> Link::RegisterAgent(Context ctx, net::Connection& conn) {
  const Context limited = Context::WithTimeout(ctx, opts_.register_timeout);
  auto msg = co_await ReadOne(limited, conn);
  limited.Cancel();
  if (!msg) {
    co_return Fail(Error::Wrap("transport: waiting for the registration result: ", msg.error()));
  }
  const auto* reg = std::get_if<protocol::Registered>(&*msg);
  if (reg == nullptr) co_return Fail(PanelMessageError(*msg));
  if (auto s = SaveCredential(opts_.credential_path, reg->agent_id + "." + reg->secret); !s) {
    co_return Fail(Error::Wrap("transport: storing the credential: ", s.error()));
  }
  enroll_again_.store(false);
  logger().Info("registered with the panel", {{"agent_id", reg->agent_id}});
  co_return Status{};
}

asio::awaitable<Status> Link::ReadUntilPanelSpeaks(Context ctx,
                                                   std::shared_ptr<net::Connection> conn,
                                                   bool enrolled) {
  auto msg = co_await ReadOne(ctx, *conn);
  if (!msg) co_return Fail(msg.error());
  if (const auto* e = std::get_if<protocol::ErrorMessage>(&*msg);
      e != nullptr && e->code == "unauthorized" && !enrolled) {
    CredentialRejected();
  }
  co_return Fail(PanelMessageError(*msg));
}

asio::awaitable<Status> Link::Write(Context ctx, net::Connection& conn,
                                    protocol::AnyMessage message) const {
  auto data = protocol::Marshal(message);
  if (!data) co_return Fail(data.error());
  const Context limited = Context::WithTimeout(ctx, opts_.write_timeout);
  auto result = co_await conn.Write(limited, net::MessageType::kText, *data);
  limited.Cancel();
  co_return result;
}

asio::awaitable<Link::SessionResult> Link::Session(Context ctx, HostInfoSource host_info) {
  auto auth = ChooseAuthorization();
  if (!auth) co_return SessionResult{false, Fail(auth.error())};

  const net::Dialer dial = opts_.dialer ? opts_.dialer : net::Dialer(net::Dial);
  net::DialOptions options;
  options.authorization = auth->header;
  options.subprotocols = protocol::Supported();
  options.compression = true;
  const Context handshake = Context::WithTimeout(ctx, opts_.handshake_timeout);
  auto dialed = co_await dial(handshake, opts_.server, std::move(options));
  handshake.Cancel();
  if (!dialed) {
    if (!auth->enrolling && dialed.error().http_status == 401) CredentialRejected();
    co_return SessionResult{false, Fail(dialed.error().error)};
  }

  const std::shared_ptr<net::Connection> conn = std::move(*dialed);
  // The session context ends every read and write of this session; whatever way the session
  // returns, it is cancelled and the connection dropped without a closing handshake.
  const Context session_ctx = Context::WithCancel(ctx);
  base::ScopeExit release([&] {
    session_ctx.Cancel();
    conn->CloseNow();
  });

  if (const std::string sub = conn->Subprotocol(); !protocol::Supports(sub)) {
    co_return SessionResult{
        false, Fail("transport: the panel agreed to no protocol version this agent speaks: " +
                    base::Quote(sub))};
  }
  conn->SetReadLimit(protocol::kMaxAgentRead);

  if (auth->enrolling) {
    if (auto s = co_await RegisterAgent(session_ctx, *conn); !s) {
      co_return SessionResult{false, Fail(s.error())};
    }
  }

  // The host description is read off the loop; the session waits for it without blocking.
  protocol::HostInfo host = co_await host_info(session_ctx);
  if (auto s = co_await Write(session_ctx, *conn, std::move(host)); !s) {
    co_return SessionResult{false, Fail(s.error())};
  }

  // Streaming. The reader runs beside this loop and reports through a slot of its own that
  // outlives the session, so a late result after the session has returned is simply dropped.
  const auto ex = co_await asio::this_coro::executor;
  base::Waker waker(ex);
  auto read_result = std::make_shared<std::optional<Error>>();
  asio::co_spawn(ex, ReadUntilPanelSpeaks(session_ctx, conn, auth->enrolling),
                 [read_result, wake = waker.Handle()](const std::exception_ptr&, const Status& s) {
                   *read_result =
                       s ? Error("transport: the reader ended without an error") : s.error();
                   wake();
                 });
  const auto ctx_watch = session_ctx.OnDone(waker.Handle());
  const auto slot_watch = slot_.notification().Subscribe(waker.Handle());

  for (;;) {
    if (session_ctx.Done()) co_return SessionResult{true, Status{}};
    if (*read_result) co_return SessionResult{true, Fail(**read_result)};
    if (slot_.notification().TryConsume()) {
      // A notification whose sample was already sent finds the slot empty: keep waiting.
      if (auto m = slot_.Take()) {
        if (auto s = co_await Write(session_ctx, *conn, std::move(*m)); !s) {
          co_return SessionResult{true, Fail(s.error())};
        }
      }
      continue;
    }
    co_await waker.Wait();
  }
}

}  // namespace orwen::transport
