/*
 * Sets TCP options on an open socket so that the kernel itself ends a connection whose peer has
 * gone silent, both while sent data waits for acknowledgement and while the connection is idle.
 */
#include "net/internal/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orwen::net {

void DetectDeadPaths(int fd) {
  const auto set = [fd](int level, int name, int value) {
    // Best effort: a kernel without an option keeps its default behaviour.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(IPPROTO_TCP, TCP_USER_TIMEOUT,
      static_cast<int>(std::chrono::milliseconds(kUnacknowledgedLimit).count()));
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

}  // namespace orwen::net
