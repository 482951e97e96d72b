// The relay between two plain TCP connections, kernel to kernel through a pipe.
#pragma once

#include "tunnel/net.h"
#include "tunnel/tlsstream.h"

namespace qm {

// pipeAndClose for plain streams: splice(2) moves the bytes through a pooled pipe; a direction
// whose first splice is refused copies instead. Half-close and closing order are the same.
net::awaitable<void> spliceAndClose(Stream& client, Stream& backend);

}  // namespace qm
