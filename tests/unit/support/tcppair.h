// A connected loopback TCP pair for tests of code that reads or writes sockets.
#pragma once

#include <chrono>
#include <utility>

#include "common/fd.h"

namespace qm::test {

// (ours, peer): ours non-blocking, for the code under test; the peer's end blocking, with its
// reads and writes bounded by `bound` and each write sent at once (no Nagle delay).
std::pair<UniqueFd, UniqueFd> loopbackPair(std::chrono::seconds bound);

}  // namespace qm::test
