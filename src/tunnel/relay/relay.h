// The relay between a client and its backend connection, with half-close.
#pragma once

#include "tunnel/observe/accesslog.h"
#include "tunnel/relay/copy.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/event/net.h"
#include "tunnel/engine/plan.h"
#include "tunnel/relay/stream.h"

namespace qm {

// Copies both ways until both directions have ended, then closes the backend and then the
// client. End of stream on one side ends the other side's sending direction (close_notify and
// TCP shutdown) while the opposite direction goes on; a failure in either direction ends both.
// Between two plain connections the bytes move kernel to kernel (spliceDirection). An exception
// that escapes a direction ends the connection and is reported with the plan's label. With the
// plan's idle time-out, a deadline on `deadlines` ends both streams once no byte has moved
// either way for that long (close_notify first on TLS).
// With a record, the bytes each way go to its tallies, and the relay concludes how the
// connection ended: idle-timeout when the deadline ended it, else the side of the first end
// that was not a clean one (a failure to read a side, to write or shut it down, a TLS stream
// that side cut short: client-error or backend-error, with the error), else closed.
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, DeadlineWheel& deadlines,
                                  ConnectionRecord* record);
// The same with both directions run by `direction`; spliceDirection needs two plain connections.
// Without a wheel there is no idle time-out.
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, Direction direction,
                                  DeadlineWheel* deadlines = nullptr, ConnectionRecord* record = nullptr);

}  // namespace qm
