#pragma once
// Socket options of the agent's own TCP connection (to the panel, or to the proxy on the way).

#include <chrono>

namespace orwen::net {

// A path to the panel can die without a word: a panel host that loses power or a firewall
// that starts dropping packets sends no FIN and no RST. Left alone, the kernel keeps
// retransmitting for about 15 minutes while every write "succeeds" into the send buffer and
// every sample is lost. These options make the kernel give up and fail the connection, so the
// session ends with the kernel's reason and the reconnect loop takes over:
// - TCP_USER_TIMEOUT: data left unacknowledged this long fails the connection. Samples go out
//   every 3 to 60 s, so at the shortest interval a dead path ends the session within about
//   kUnacknowledgedLimit + 3 s (33 s, inside 45 s), while a path that only drops packets for a
//   while (some retransmissions, whose back-off sums to about 25 s over seven tries) survives.
// - Keep-alive: between samples (up to 60 s apart) the connection is idle and nothing would be
//   unacknowledged; probes after kKeepAliveIdle, every kKeepAliveInterval, keep the same limit
//   in force on an idle connection (the user timeout also bounds unanswered probes).
// Through a proxy they apply to the agent's own connection, the one to the proxy.
inline constexpr std::chrono::seconds kUnacknowledgedLimit{30};
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{5};
inline constexpr int kKeepAliveProbes = 3;

// Sets the options above on the connected socket `fd`; best effort.
void DetectDeadPaths(int fd);

}  // namespace orwen::net
