// What a relay's directions tell as they go: the bytes each moved, the failure that ended it,
// and the idle deadline they touch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>

namespace qm {

class Deadline;

// What one relay direction moved and how it failed. `live`, when set, is a shared counter that
// takes the bytes as they move (the metrics' byte counts), so that a long connection shows them
// before it ends.
struct Tally {
  uint64_t bytes = 0;
  const char* failedAt = nullptr;  // "read" (its source) or "write" (its destination) failed
  std::error_code error;
  std::atomic<uint64_t>* live = nullptr;

  void add(uint64_t n) {
    bytes += n;
    if (live) live->fetch_add(n, std::memory_order_relaxed);  // one writer: only the sum matters
  }
  void failed(const char* at, std::error_code code) {
    failedAt = at;
    error = code;
  }
};

// What a relay direction touches: `idle` (the connection's idle deadline, null when it has none)
// whenever bytes move, and `tally` (null when nobody counts). A relay with neither gives its
// directions no flow at all, so that their frames hold a pointer and no more.
struct Flow {
  Deadline* idle = nullptr;
  Tally* tally = nullptr;
};

// Both directions' tallies of one connection, the direction from the client first (`sent`).
struct Traffic {
  Tally fromClient;
  Tally fromBackend;
  // The directions' flows into the tallies; a relay with an idle time-out sets their deadline
  // for its life.
  Flow flowFromClient{nullptr, &fromClient};
  Flow flowFromBackend{nullptr, &fromBackend};
  // What failed first, when the relay ended at a side's error: "write: Connection reset by peer".
  // Kept here rather than in the relay's frame, which every idle connection carries.
  std::string fault;

  Traffic() = default;
  Traffic(const Traffic&) = delete;  // the flows point into this object
  Traffic& operator=(const Traffic&) = delete;
};

}  // namespace qm
