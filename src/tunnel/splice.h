// One relay direction between two plain TCP connections, kernel to kernel through a pipe.
#pragma once

#include "tunnel/copy.h"
#include "tunnel/net.h"
#include "tunnel/tlsstream.h"

namespace qm {

// Like copyDirection, with splice(2) through a pooled pipe that is held only while bytes are in
// flight; where the first splice is refused, or no pipe can be made, it copies instead.
net::awaitable<DirectionEnd> spliceDirection(Stream& from, Stream& to, Deadline* idle);

}  // namespace qm
