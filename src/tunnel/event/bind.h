// Listening sockets: the address a tunnel listens on, resolved, bound and listening.
#pragma once

#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace qm {

// Listens on "host:port": an empty host is every local address (IPv6 with IPv4 mapped where
// the host has it), a numeric address is used as it stands, a name's first address is taken,
// IPv4 preferred. Errors read "listen tcp <address>: <step>: <reason>".
Result<UniqueFd> bindListener(const std::string& address);

}  // namespace qm
