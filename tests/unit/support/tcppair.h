// Loopback TCP sockets for tests of code that reads, writes or accepts on sockets.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "common/fd.h"

namespace qm::test {

// A socket listening on a free loopback port, blocking, with room for `backlog` clients.
struct LoopbackListener {
  UniqueFd fd;
  sockaddr_in address{};
  int32_t port() const { return ntohs(address.sin_port); }
};
LoopbackListener loopbackListener(int backlog);

// A blocking client connected to `to`; the connection may still wait in its backlog.
UniqueFd connectTo(const LoopbackListener& to);

// (ours, peer): ours non-blocking, for the code under test; the peer's end blocking, with its
// reads and writes bounded by `bound` and each write sent at once (no Nagle delay).
std::pair<UniqueFd, UniqueFd> loopbackPair(std::chrono::seconds bound);

}  // namespace qm::test
