// One relay direction between two plain TCP connections, kernel to kernel through a pipe.
#pragma once

#include "tunnel/event/task.h"
#include "tunnel/relay/copy.h"
#include "tunnel/relay/stream.h"

namespace qm {

// Like copyDirection, with splice(2) through a pooled pipe that is held only between two waits:
// bytes that a blocked destination cannot take go from the pipe into a pooled copy buffer, so a
// stalled reader costs its connection no descriptors beyond the two sockets. Where the first
// splice is refused, or no pipe can be made, it copies instead.
event::Task<DirectionEnd> spliceDirection(Stream& from, Stream& to, Flow* flow);

}  // namespace qm
