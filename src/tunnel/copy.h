// One relay direction through a buffer, and how a relay direction tells its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <tuple>

#include "tunnel/accesslog.h"
#include "tunnel/net.h"
#include "tunnel/tlsstream.h"

namespace qm {

class Deadline;

// How one direction of a relay ended: its source reached the end of its stream, its TLS stream
// was cut short (its TCP stream ended without close_notify), or something failed. A direction
// only says so; what the end means for the streams the relay decides.
enum class DirectionEnd : uint8_t { eof, truncated, failed };

// What a direction tells as it goes: it touches `idle` (the connection's idle deadline, null when
// it has none) whenever bytes move, and adds what it delivered, and the failure that ended it,
// to `tally` (null when the connection is neither logged nor counted).
struct Flow {
  Deadline* idle = nullptr;
  Tally* tally = nullptr;

  void delivered(size_t bytes) const {
    if (tally) tally->add(bytes);
  }
  void failed(const char* at, std::error_code error) const {
    if (tally) tally->failed(at, error);
  }
};

// Moves bytes from one stream to the other until the source ends or something fails.
using Direction = net::awaitable<DirectionEnd> (*)(Stream& from, Stream& to, Flow flow);

// Whether the wait for a source's readiness failed; the failure goes to the flow's tally.
bool waitFailed(const std::tuple<std::error_code>& waited, const Flow& flow);

// One direction through a pooled 32 KiB buffer that is held only while bytes are in flight.
net::awaitable<DirectionEnd> copyDirection(Stream& from, Stream& to, Flow flow);

}  // namespace qm
