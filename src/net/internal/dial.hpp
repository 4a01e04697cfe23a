#pragma once
// Opening the TCP connection of a dial when the name has several addresses. Trying them one
// after another lets an address whose path silently drops packets (a firewalled IPv6 route, a
// dead host behind a name with several) eat the dial's whole time limit before the next one is
// tried. Instead the attempts race: the families take turns, a new attempt starts every
// kAttemptDelay while the earlier ones are still pending (at once when one fails), the first
// connection made wins and every other attempt is ended and its socket closed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace orwen::net {

// How long an attempt has to itself before the next address is tried beside it. Long enough
// for a healthy path's handshake on most networks, short enough that a dead first address
// costs little.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The order of the attempts: the addresses as the lookup sorted them, but with the families
// taking turns, starting with the family of the first address (IPv6 when the host can reach
// it). Within a family the lookup's order is kept.
std::vector<boost::asio::ip::tcp::endpoint> InterleaveFamilies(
    std::vector<boost::asio::ip::tcp::endpoint> sorted);

// One attempt as it stands: not yet answered (no error), connected (an error code of success)
// or failed.
struct Attempt {
  boost::asio::ip::tcp::endpoint endpoint;
  std::optional<boost::system::error_code> error;
};

// What the attempts came to, for an error text: with one attempt its reason alone ("Connection
// refused"), with several each address with its own ("[2001:db8::2]:443: no answer;
// 192.0.2.7:443: Connection refused"). An attempt without an answer reads "no answer".
std::string DescribeAttempts(std::span<const Attempt> attempts);

// Connects `socket` (opened by the connect itself) to `endpoint`; ends with
// operation_aborted when cancelled through the awaiting coroutine's cancellation slot. The
// seam the tests script attempts through; ConnectSocket is the real one.
using ConnectOne = std::function<boost::asio::awaitable<boost::system::error_code>(
    boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint endpoint)>;
boost::asio::awaitable<boost::system::error_code> ConnectSocket(
    boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint endpoint);

struct Dialed {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint endpoint;
};

// Connects to one of `endpoints` (the lookup's order), racing the attempts as described above.
// Ends with the connected socket of the first attempt that succeeds; with every attempt failed,
// with DescribeAttempts's text and the first attempt's error code. The awaiting coroutine's
// cancellation slot (terminal cancellation) ends every pending attempt at once; the error is
// then operation_aborted, its text DescribeAttempts's of the attempts made so far. Has no time
// limit of its own: the caller's cancellation is the limit.
boost::asio::awaitable<base::Result<Dialed>> ConnectFirst(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints, ConnectOne connect = ConnectSocket,
    std::chrono::steady_clock::duration attempt_delay = kAttemptDelay);

// ConnectFirst, leaving the connection in `socket` (which must outlive the wait).
boost::asio::awaitable<base::Status> ConnectFirstInto(
    boost::asio::ip::tcp::socket& socket, std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace orwen::net
