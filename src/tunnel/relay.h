// The relay between a client and its backend connection, with half-close.
#pragma once

#include "tunnel/copy.h"
#include "tunnel/deadlines.h"
#include "tunnel/net.h"
#include "tunnel/plan.h"
#include "tunnel/tlsstream.h"

namespace qm {

// Copies both ways until both directions have ended, then closes the backend and then the
// client. End of stream on one side ends the other side's sending direction (close_notify and
// TCP shutdown) while the opposite direction goes on; a failure in either direction ends both.
// Between two plain connections the bytes move kernel to kernel (spliceDirection). An exception
// that escapes a direction ends the connection and is reported with the plan's label. With the
// plan's idle time-out, a deadline on `deadlines` ends both streams once no byte has moved
// either way for that long (close_notify first on TLS).
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, DeadlineWheel& deadlines);
// The same with both directions run by `direction`; spliceDirection needs two plain connections.
// Without a wheel there is no idle time-out.
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, Direction direction,
                                  DeadlineWheel* deadlines = nullptr);

}  // namespace qm
