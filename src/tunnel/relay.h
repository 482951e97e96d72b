// The relay between a client and its backend connection, with half-close.
#pragma once

#include "tunnel/copy.h"
#include "tunnel/net.h"
#include "tunnel/plan.h"
#include "tunnel/tlsstream.h"

namespace qm {

// Copies both ways until both directions have ended, then closes the backend and then the
// client. End of stream on one side ends the other side's sending direction (close_notify and
// TCP shutdown) while the opposite direction goes on; a failure in either direction ends both.
// Between two plain connections the bytes move kernel to kernel (spliceDirection). An exception
// that escapes a direction ends the connection and is reported with the plan's label.
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan);
// The same with both directions run by `direction`; spliceDirection needs two plain connections.
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, Direction direction);

}  // namespace qm
