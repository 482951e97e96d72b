// Name look-ups of backends on the worker's own event loop: many at once, no thread, and a
// look-up whose dial gives up is dropped at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "tunnel/event/address.h"
#include "tunnel/event/task.h"

namespace qm {

// The most look-ups one worker runs at once. A dial that would start one more fails at once
// instead of queueing: so many unanswered look-ups mean the name servers are in trouble, and
// waiting clients would only pile up behind them.
inline constexpr size_t kMaxLookupsInFlight = 256;

// The TCP addresses of a host name (not a numeric address) with the given port, both address
// families, from the hosts file or the name servers as /etc/resolv.conf and /etc/nsswitch.conf
// say, sorted as getaddrinfo sorts them (RFC 6724). The error reads "lookup <host>: <reason>",
// with the reasons getaddrinfo's errors have ("Host not found (authoritative)"). Cancelling the
// awaiting task's chain ends the look-up there and then: its queries are dropped, its sockets
// closed.
event::Task<Result<std::vector<SocketAddress>>> lookupHost(const std::string& host, uint16_t port);

}  // namespace qm
