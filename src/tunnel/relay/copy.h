// One relay direction through a buffer, and how a relay direction tells its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "tunnel/event/deadlines.h"
#include "tunnel/event/task.h"
#include "tunnel/relay/flow.h"
#include "tunnel/relay/stream.h"

namespace qm {

// How one direction of a relay ended: its source reached the end of its stream, its TLS stream
// was cut short (its TCP stream ended without close_notify), or something failed. A direction
// only says so; what the end means for the streams the relay decides.
enum class DirectionEnd : uint8_t { eof, truncated, failed };

// What a direction does with its flow (see Flow), which is null when there is nothing to touch
// or to count.
inline Deadline* idleOf(const Flow* flow) { return flow ? flow->idle : nullptr; }
inline void touch(const Flow* flow) {
  if (flow && flow->idle) flow->idle->touch();
}
inline void deliver(const Flow* flow, size_t bytes) {
  if (flow && flow->tally) flow->tally->add(bytes);
}
inline void noteFailure(const Flow* flow, const char* at, std::error_code error) {
  if (flow && flow->tally) flow->tally->failed(at, error);
}

// Moves bytes from one stream to the other until the source ends or something fails.
using Direction = event::Task<DirectionEnd> (*)(Stream& from, Stream& to, Flow* flow);

// Whether the wait for a source's readiness failed; the failure goes to the flow's tally.
bool waitFailed(std::error_code waited, Flow* flow);

// How a burst of copying ended: the source was read dry, reached its end, was cut short, or
// something failed; full: a read filled the buffer, for a caller that moves bulk otherwise.
enum class Burst : uint8_t { idle, ended, truncated, failed, full };

// A burst's end, and with idle the proof of the dry read that the source's wait needs.
struct BurstEnd {
  explicit BurstEnd(Burst end, std::optional<event::DryRead> proof = std::nullopt) : how(end), dry(proof) {}

  Burst how;
  std::optional<event::DryRead> dry;
};

// Copies while the source has bytes, through a pooled buffer held for the burst alone; with
// stopWhenFull, ends after the first read that filled the buffer, once its bytes are written.
// A source that never runs dry ends the burst's turn on the loop whenever another task waits
// for the worker (event::Turn), and the burst goes on after them.
event::Task<BurstEnd> copyBurst(Stream& from, Stream& to, Flow* flow, bool stopWhenFull = false);

// One direction through a pooled 32 KiB buffer that is held only while bytes are in flight.
event::Task<DirectionEnd> copyDirection(Stream& from, Stream& to, Flow* flow);

}  // namespace qm
