// Socket behaviour that operators rely on: no Nagle delay, keep-alive probes, listen backlog.
#pragma once

#include "common/error.h"

namespace qm {

// Idle time before the first keep-alive probe, and between probes, in seconds.
inline constexpr int kKeepAliveSeconds = 15;

// TCP_NODELAY and keep-alive on a connected socket.
Error tuneConnection(int fd);

// The same options on a listening socket: Linux hands them on to every accepted connection,
// which saves four system calls per accept.
Error tuneListener(int fd);

// The largest listen backlog the system allows (net.core.somaxconn caps whatever we ask).
int listenBacklog();

}  // namespace qm
