// The addresses a dial of a backend tries.
#pragma once

#include <vector>

#include "common/error.h"
#include "tunnel/event/address.h"
#include "tunnel/event/task.h"
#include "tunnel/upstream/backends.h"

namespace qm {

// A numeric address as it stands; a name through the worker's resolver, an empty one being this
// machine ("localhost"). Errors read as a dial's: "dial tcp <address>: lookup <host>: <reason>",
// or "dial tcp address <address>: invalid port" for an address that cannot be dialled.
event::Task<Result<std::vector<SocketAddress>>> backendAddresses(const Backend& backend);

}  // namespace qm
