// The relay between a client and its backend connection, with half-close.
#pragma once

#include "tunnel/net.h"
#include "tunnel/tlsstream.h"

namespace qm {

// How one direction of a relay ended: its source reached the end of its stream, or something
// failed. A direction only says so; what the end means for the streams the relay decides.
enum class DirectionEnd { eof, failed };

// Moves bytes from one stream to the other until the source ends or something fails.
using Direction = net::awaitable<DirectionEnd> (*)(Stream& from, Stream& to);

// Copies both ways until both directions have ended, then closes the backend and then the
// client. End of stream on one side ends the other side's sending direction (close_notify and
// TCP shutdown) while the opposite direction goes on; a failure in either direction ends both.
// Between two plain connections the bytes move kernel to kernel (spliceDirection).
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend);
// The same with both directions run by `direction`; spliceDirection needs two plain connections.
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, Direction direction);

// One direction through a pooled 32 KiB buffer that is held only while bytes are in flight.
net::awaitable<DirectionEnd> copyDirection(Stream& from, Stream& to);

}  // namespace qm
