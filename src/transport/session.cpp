// One WebSocket session with the panel: authenticate, dial, check the protocol version,
// register when enrolling, send the host description, then stream samples until the
// connection fails, the panel says anything, or the agent stops.

#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/format.hpp"
#include "base/scope_exit.hpp"
#include "protocol/codec.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/errors.hpp"
#include "runtime/time_limit.hpp"
#include "transport/internal/credential.hpp"
#include "transport/internal/link.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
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

template <typename R>
asio::awaitable<R> Link::OffLoop(std::string what, std::function<R()> fn) {
  const std::string prefix = "transport: " + what + ": ";
  if (file_call_ && !file_call_->Returned()) {
    co_return Fail(prefix + "an earlier access to the credential file has not returned");
  }
  const base::MonoTime deadline = std::chrono::steady_clock::now() + opts_.file_timeout;
  // The session's cancellation ends the wait (not the call).
  runtime::OneCall<R> done = co_await runtime::RunOne(*opts_.runner, std::move(fn), deadline);
  file_call_ = done.record;
  if (done.result) co_return std::move(*done.result);
  if (co_await runtime::Cancelled()) co_return Fail(prefix + "canceled");
  co_return Fail(prefix + "the file system did not answer within " +
                 base::FormatDuration(opts_.file_timeout));
}

Result<Link::Authorization> Link::ChooseAuthorization(const Result<std::string>& stored) const {
  if (!stored) return Fail(stored.error());
  if (!opts_.token.empty() && (stored->empty() || enroll_again_)) {
    return Authorization{true, protocol::EnrollAuthorization(opts_.token)};
  }
  if (!stored->empty()) return Authorization{false, protocol::AgentAuthorization(*stored)};
  return Fail("transport: no stored credential and no TOKEN in the configuration");
}

void Link::CredentialRejected() {
  if (opts_.token.empty()) return;  // without a token the stored credential is all there is
  if (!enroll_again_) {
    enroll_again_ = true;
    logger().Warn(
        "the panel rejected the stored credential; registering again with the configured token");
  }
}

asio::awaitable<Result<protocol::PanelMessage>> Link::ReadOne(net::Connection& conn) {
  auto msg = co_await conn.Read();
  if (!msg) co_return Fail(msg.error());
  if (msg->type != net::MessageType::kText) {
    co_return Fail("transport: the panel sent a " + std::string(net::MessageTypeName(msg->type)) +
                   " message");
  }
  co_return protocol::DecodePanelMessage(msg->data);
}

asio::awaitable<Status> Link::RegisterAgent(net::Connection& conn) {
  static const std::string kPrefix = "transport: waiting for the registration result: ";
  std::optional<Result<protocol::PanelMessage>> read =
      co_await runtime::WithinLimit(opts_.register_timeout, ReadOne(conn));
  if (!read) co_return Fail(Error::Wrap(kPrefix, runtime::kErrDeadlineExceeded));
  Result<protocol::PanelMessage>& msg = *read;
  if (!msg) co_return Fail(Error::Wrap(kPrefix, msg.error()));
  const auto* reg = std::get_if<protocol::Registered>(&*msg);
  if (reg == nullptr) co_return Fail(PanelMessageError(*msg));
  // Named, not a temporary inside the co_await: gcc destroys such temporaries twice.
  std::function<Status()> save = [save = opts_.save_credential, path = opts_.credential_path,
                                  value = reg->agent_id + "." + reg->secret]() -> Status {
    if (Status s = save(path, value); !s) {
      return Fail(Error::Wrap("transport: storing the credential: ", s.error()));
    }
    return {};
  };
  const Status saved = co_await OffLoop<Status>("storing the credential", std::move(save));
  if (!saved) co_return Fail(saved.error());
  enroll_again_ = false;
  logger().Info("registered with the panel", {{"agent_id", reg->agent_id}});
  co_return Status{};
}

void Link::Streaming::End(const Error& why) {
  std::optional<Error>& slot = why.code() == std::errc::operation_canceled ? consequence : cause;
  if (!slot) slot = why;
}

Error Link::Streaming::Reason() const {
  if (cause) return *cause;
  if (consequence) return *consequence;
  return Error("transport: streaming ended without a reason");
}

asio::awaitable<void> Link::ReadUntilPanelSpeaks(Streaming& streaming, bool enrolled) {
  // Cancelled by the session's end, the read fails with an error like any other.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto msg = co_await ReadOne(streaming.conn);
  if (!msg) {
    streaming.End(msg.error());
    co_return;
  }
  if (const auto* e = std::get_if<protocol::ErrorMessage>(&*msg);
      e != nullptr && e->code == "unauthorized" && !enrolled) {
    CredentialRejected();
  }
  streaming.End(PanelMessageError(*msg));
}

asio::awaitable<void> Link::WriteSamples(Streaming& streaming) {
  // Cancelled by the session's end, a wait for the next sample returns nothing.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // A cancellation that came while the last write was ending is seen only here.
    if (co_await runtime::Cancelled()) co_return;
    std::optional<protocol::Metrics> m = co_await slot_.Next();
    if (!m) co_return;  // the session is ending
    if (auto s = co_await Write(streaming.conn, std::move(*m)); !s) {
      streaming.End(s.error());
      co_return;
    }
  }
}

asio::awaitable<Status> Link::Write(net::Connection& conn, protocol::AnyMessage message) const {
  auto data = protocol::Marshal(message);
  if (!data) co_return Fail(data.error());
  // The connection keeps the write limit itself (set once per session): no timer and no race
  // are made for each sample.
  Status written = co_await conn.Write(net::MessageType::kText, *data);
  if (!written && written.error().Is(runtime::kErrDeadlineExceeded)) {
    co_return Fail(Error::Wrap("transport: write: ", runtime::kErrDeadlineExceeded));
  }
  co_return written;
}

asio::awaitable<Link::SessionResult> Link::Session(HostInfoSource host_info) {
  // Every step of the session ends on its cancellation (the agent's stop): a cancelled
  // operation fails with an error value, and the session then reports no error.
  co_await asio::this_coro::throw_if_cancelled(false);
  bool established = false;
  SessionResult ended = co_await Attempt(std::move(host_info), established);
  if (co_await runtime::Cancelled()) co_return SessionResult{established, Status{}};
  co_return ended;
}

asio::awaitable<Link::SessionResult> Link::Attempt(HostInfoSource host_info, bool& established) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::function<Result<std::string>()> load = [path = opts_.credential_path] {
    return LoadCredential(path);
  };
  const Result<std::string> stored =
      co_await OffLoop<Result<std::string>>("reading the credential", std::move(load));
  auto auth = ChooseAuthorization(stored);
  if (!auth) co_return SessionResult{false, Fail(auth.error())};
  if (auth->enrolling) {
    // Creating a file may block on the disk as storing the credential does: off the loop too.
    std::function<Status()> check = [path = opts_.credential_path] {
      return CheckCredentialWritable(path);
    };
    if (auto s = co_await OffLoop<Status>("checking the state directory", std::move(check)); !s) {
      co_return SessionResult{false, Fail(s.error())};
    }
  }

  const net::Dialer dial = opts_.dialer ? opts_.dialer : net::Dialer(net::Dial);
  net::DialOptions options;
  options.authorization = auth->header;
  options.subprotocols = protocol::Supported();
  options.compression = true;
  options.runner = opts_.runner;
  options.timeout = opts_.handshake_timeout;
  auto dialed = co_await dial(opts_.server, std::move(options));
  if (!dialed) {
    if (!auth->enrolling && dialed.error().http_status == 401) CredentialRejected();
    co_return SessionResult{false, Fail(dialed.error().error)};
  }

  const std::shared_ptr<net::Connection> conn = std::move(*dialed);
  // However the session returns, the connection is dropped without a closing handshake.
  const base::ScopeExit drop([&conn] { conn->CloseNow(); });

  if (const std::string sub = conn->Subprotocol(); !protocol::Supports(sub)) {
    co_return SessionResult{
        false, Fail("transport: the panel agreed to no protocol version this agent speaks: " +
                    base::Quote(sub))};
  }
  conn->SetReadLimit(protocol::kMaxAgentRead);
  conn->SetWriteLimit(opts_.write_timeout);
  co_return co_await Converse(*conn, auth->enrolling, std::move(host_info), established);
}

asio::awaitable<Link::SessionResult> Link::Converse(net::Connection& conn, bool enrolling,
                                                    HostInfoSource host_info, bool& established) {
  // A cancelled operation fails with an error value like any other; a cancellation between
  // two steps is seen by checking for it (what this returns then is not used).
  co_await asio::this_coro::throw_if_cancelled(false);
  if (enrolling) {
    if (auto s = co_await RegisterAgent(conn); !s) {
      co_return SessionResult{false, Fail(s.error())};
    }
    if (co_await runtime::Cancelled()) co_return SessionResult{};
  }

  // The host description is read off the loop; the session waits for it without blocking.
  protocol::HostInfo host = co_await host_info();
  if (co_await runtime::Cancelled()) co_return SessionResult{};
  if (auto s = co_await Write(conn, std::move(host)); !s) {
    co_return SessionResult{false, Fail(s.error())};
  }
  established = true;
  if (co_await runtime::Cancelled()) co_return SessionResult{};

  // Streaming: the reader and the writer, awaited together; the first to finish ends the
  // session and `||` cancels the other.
  using namespace asio::experimental::awaitable_operators;
  Streaming streaming{conn, std::nullopt, std::nullopt};
  co_await (ReadUntilPanelSpeaks(streaming, enrolling) || WriteSamples(streaming));
  co_return SessionResult{true, Fail(streaming.Reason())};
}

}  // namespace orwen::transport
