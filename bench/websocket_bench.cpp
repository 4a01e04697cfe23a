// Bytes on the wire per metrics-like message (~600 bytes of JSON) sent by the WebSocket client:
// plain, with permessage-deflate keeping its context, and with the server asking for
// client_no_context_takeover. A loopback server completes the opening handshake with Beast and
// then counts the raw bytes the client sends (frame headers and masks included).
// Figures: wire_bytes_per_msg and json_bytes_per_msg; the time per iteration is one Write.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ip = asio::ip;
using namespace orwen::net;
using namespace std::chrono_literals;

// The values double as benchmark arguments: they are registered at the end of the file and cast
// back from state.range(0).
enum Mode { kPlain = 0, kDeflate = 1, kDeflateNoTakeover = 2 };

// A sample as the agent sends it, with figures that move a little from one sample to the next.
std::string MetricsJson(std::uint64_t i) {
  // The whole text has to fit: snprintf returns the length it wanted to write, and that length
  // sizes the returned string. Added fields must keep it below 1024.
  char buf[1024];
  // Arguments follow the order of the format, and the ULL constants give them the type %llu
  // expects. Used and available memory move in opposite directions, so they still add up to
  // mem_total; disk used and free do the same with disk_total. At i = 25 the memory shift is
  // 102400 % 99991 = 2409.
  const int n = std::snprintf(
      buf, sizeof buf,
      R"({"type":"metrics","ts":%llu,"mono_ms":%llu,"interval_ms":5000,"cpu_percent":%.2f,)"
      R"("mem_total":16481615872,"mem_used":%llu,"mem_available":%llu,)"
      R"("swap_total":4294963200,"swap_used":%llu,"disk_total":502468108288,)"
      R"("disk_used":%llu,"disk_free":%llu,"load1":%.2f,"load5":%.2f,"load15":%.2f,)"
      R"("uptime":%llu,"net":{"eth0":{"rx":%llu,"tx":%llu},"wlan0":{"rx":%llu,"tx":%llu},)"
      R"("docker0":{"rx":%llu,"tx":%llu},"veth1a2b3c":{"rx":%llu,"tx":%llu},)"
      R"("eno1":{"rx":%llu,"tx":%llu},"br-3f9a1c2d4e5b":{"rx":%llu,"tx":%llu}}})",
      1765692000ULL + i * 5, 5000ULL * i, static_cast<double>(i * 37 % 1000) / 10.0,
      7301234688ULL + i * 4096 % 99991, 9180381184ULL - i * 4096 % 99991,
      104857600ULL + i % 7 * 4096, 201326592000ULL + i * 8192, 301141516288ULL - i * 8192,
      static_cast<double>(i % 13) / 10.0, static_cast<double>(i % 11) / 12.0,
      static_cast<double>(i % 7) / 14.0, 863412ULL + i * 5, 9876543210ULL + i * 15013,
      1234567890ULL + i * 3019, 55667788ULL + i * 1021, 11223344ULL + i * 517, 4455667ULL + i * 97,
      7788990ULL + i * 89, 334455ULL + i * 13, 667788ULL + i * 11, 987654321ULL + i * 7001,
      123123123ULL + i * 2003, 42424242ULL + i * 401, 24242424ULL + i * 199);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Accepts one WebSocket connection and counts what arrives after the opening handshake.
asio::awaitable<void> CountingServer(ip::tcp::acceptor& acceptor, Mode mode,
                                     std::atomic<std::uint64_t>& bytes) {
  // The acceptor and the counter are held by reference, so the caller must keep both until this
  // coroutine has ended. as_tuple delivers errors as values, which lets it end quietly when the
  // acceptor is closed.
  auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  websocket::permessage_deflate pmd;
  pmd.server_enable = mode != kPlain;
  // Makes the client compress each message on its own, so text repeated from earlier samples no
  // longer saves bytes.
  pmd.client_no_context_takeover = mode == kDeflateNoTakeover;
  // Has to precede async_accept, because the extension is agreed in the opening handshake.
  ws.set_option(pmd);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char buf[16384];
  for (;;) {
    // Reads below the WebSocket layer, so frames are counted as sent, neither decoded nor
    // answered. The loop ends when the read fails, as it does once the client closes.
    auto [rec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    bytes += n;
  }
}

void BmWireBytesPerMessage(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::atomic<std::uint64_t> bytes{0};
  asio::co_spawn(io, CountingServer(acceptor, mode, bytes), asio::detached);
  std::thread runner([&io] { io.run(); });

  DialOptions opts;
  opts.authorization = "Bearer agent:bench.secret";
  opts.subprotocols = {"orwen.v1"};
  opts.getenv = [](std::string_view) { return std::string(); };
  auto dialled = asio::co_spawn(io, Dial("ws://127.0.0.1:" + std::to_string(port) + "/", opts),
                                asio::use_future)
                     .get();
  if (!dialled) {
    state.SkipWithError(dialled.error().error.text().c_str());
  } else {
    std::shared_ptr<Connection> conn = *dialled;
    std::uint64_t i = 0, json_bytes = 0;
    for (auto _ : state) {
      const std::string msg = MetricsJson(i++);
      json_bytes += msg.size();
      auto done = asio::co_spawn(io, conn->Write(MessageType::kText, msg), asio::use_future).get();
      if (!done) {
        state.SkipWithError(done.error().text().c_str());
        break;
      }
    }
    // Let the server catch up with what was written.
    std::uint64_t seen = 0;
    do {
      seen = bytes.load();
      std::this_thread::sleep_for(20ms);
    } while (bytes.load() != seen);
    const double n = static_cast<double>(std::max<std::uint64_t>(i, 1));
    state.counters["wire_bytes_per_msg"] = static_cast<double>(seen) / n;
    state.counters["json_bytes_per_msg"] = static_cast<double>(json_bytes) / n;
    asio::post(io, [conn] { conn->CloseNow(); });
  }
  guard.reset();
  asio::post(io, [&acceptor] { acceptor.close(); });
  runner.join();
}

// A fixed count makes each mode send the same samples, 0 to 1999, so the byte figures can be
// compared.
BENCHMARK(BmWireBytesPerMessage)
    ->ArgName("mode(0=plain,1=deflate,2=no_context_takeover)")
    ->Arg(kPlain)
    ->Arg(kDeflate)
    ->Arg(kDeflateNoTakeover)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
