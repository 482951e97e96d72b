// The relay between a client and its backend connection, with half-close.
#pragma once

#include "tunnel/net.h"
#include "tunnel/tlsstream.h"

namespace qm {

// Copies both ways until both directions have ended, then closes the backend and then the
// client. End of stream on one side ends the other side's sending direction (close_notify and
// TCP shutdown) while the opposite direction goes on; an error in either direction ends both.
// Between two plain connections the bytes move kernel to kernel (spliceDirection).
net::awaitable<void> pipeAndClose(Stream& client, Stream& backend);

// How a burst of one direction ended: the source would block, reached its end (and the
// destination's sending side was shut down), or something failed.
enum class Burst { idle, ended, failed };

// One direction through a pooled 32 KiB buffer that is held only while bytes are in flight.
net::awaitable<void> copyDirection(Stream& from, Stream& to);

// Ends a relay at once: both streams are shut down, so both directions end promptly.
inline void abortRelay(Stream& a, Stream& b) {
  a.abort();
  b.abort();
}

}  // namespace qm
