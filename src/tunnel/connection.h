// One accepted connection: the client's TLS handshake, the backend dial, then the relay.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "tunnel/accesslog.h"
#include "tunnel/deadlines.h"
#include "tunnel/net.h"
#include "tunnel/plan.h"
#include "tunnel/tlsstream.h"

namespace qm {

struct Dialled {
  std::optional<Stream> stream;
  Error error;
};

// Dials the plan's backend: every resolved address in turn, then the TLS handshake when the
// connect side speaks TLS, all within the dial time-out. Without one, the handshake alone is
// bounded by the handshake time-out, on the worker's wheel. A record learns each address tried.
// A preface (the PROXY header) is the first bytes sent on the TCP stream, before the handshake.
net::awaitable<Dialled> dialBackend(const TunnelPlan& plan, DeadlineWheel& deadlines,
                                    ConnectionRecord* record = nullptr, std::string_view preface = {});

// Runs one accepted connection on the calling worker and closes it at the end; accepted is the
// non-blocking client socket, of the family ipv6 says. The descriptor, not its socket object,
// travels in: this frame lives as long as the connection, and an idle one should cost little.
// The client's handshake is bounded by the plan's handshake time-out, on the worker's wheel.
// With a record (null when the connection is neither logged nor counted) every stage notes
// what it learnt, and the stage that ends the connection concludes how; the caller finishes it.
net::awaitable<void> handleConn(UniqueFd accepted, bool ipv6, const TunnelPlan& plan, DeadlineWheel& deadlines,
                                ConnectionRecord* record);

}  // namespace qm
