// An outgoing TCP connection on the loop: a socket made, registered and connected in one turn.
#pragma once

#include <system_error>

#include "tunnel/event/address.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/task.h"

namespace qm {

// Makes a non-blocking socket of the address's family, registers it on `socket`'s loop (as
// `socket`, which must be empty) and connects it; with `tune`, with the options a relayed
// connection has (tuneConnection). The connect's error, operation_canceled when the awaiting
// task's chain was cancelled first.
event::Task<std::error_code> connectTo(event::Descriptor& socket, const SocketAddress& address, bool tune);

}  // namespace qm
