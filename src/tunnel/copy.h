// One relay direction through a buffer, and how a relay direction tells its end.
#pragma once

#include <cstdint>

#include "tunnel/net.h"
#include "tunnel/tlsstream.h"

namespace qm {

class Deadline;

// How one direction of a relay ended: its source reached the end of its stream, its TLS stream
// was cut short (its TCP stream ended without close_notify), or something failed. A direction
// only says so; what the end means for the streams the relay decides.
enum class DirectionEnd : uint8_t { eof, truncated, failed };

// Moves bytes from one stream to the other until the source ends or something fails, touching
// `idle` (the connection's idle deadline, null when it has none) whenever bytes move.
using Direction = net::awaitable<DirectionEnd> (*)(Stream& from, Stream& to, Deadline* idle);

// One direction through a pooled 32 KiB buffer that is held only while bytes are in flight.
net::awaitable<DirectionEnd> copyDirection(Stream& from, Stream& to, Deadline* idle);

}  // namespace qm
