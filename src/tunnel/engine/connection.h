// One accepted connection: the client's TLS handshake, the backend dial, then the relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "tunnel/engine/plan.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/event/task.h"
#include "tunnel/observe/accesslog.h"
#include "tunnel/relay/stream.h"
#include "tunnel/upstream/backends.h"

namespace qm {

// Where a worker's connections of one tunnel stand in the backend states its set shares.
// Small: a connection's frame keeps it for the connection's life.
struct BackendShare {
  const BackendStates* states = nullptr;  // null: no block, the tunnel has its one backend alone
  uint32_t tunnel = 0;                    // the tunnel's place in the block
  uint32_t worker = 0;                    // the worker's
};

// A connection's place in its backend's count of open connections, given back as it goes,
// however the connection ends.
class BackendHold {
 public:
  BackendHold() = default;
  BackendHold(const BackendShare& share, size_t backend);
  BackendHold(BackendHold&& other) noexcept;
  BackendHold& operator=(BackendHold&& other) noexcept;
  BackendHold(const BackendHold&) = delete;
  BackendHold& operator=(const BackendHold&) = delete;
  ~BackendHold() { release(); }

 private:
  void release();

  const BackendStates* states_ = nullptr;  // null: nothing held
  uint32_t tunnel_ = 0;
  uint32_t backend_ = 0;
  uint32_t worker_ = 0;
};

struct Dialled {
  std::optional<Stream> stream;
  Error error;
  BackendHold hold;  // with the stream, when the states are shared
};

// Dials the plan's backends in the order the shared states give (its one backend without
// them): for each, every resolved address in turn, then the TLS handshake when the connect side
// speaks TLS. A backend whose dial or handshake fails is marked down and the next one tried; the
// dial time-out bounds the whole series. Without one, each handshake alone is bounded by the
// handshake time-out, on the worker's wheel. A record learns each address tried, so it ends with
// the one that answered. The error is the last backend's. A preface (the PROXY header) is the
// first bytes sent on each TCP stream, before the handshake.
event::Task<Dialled> dialBackend(const TunnelPlan& plan, DeadlineWheel& deadlines,
                                    ConnectionRecord* record = nullptr, BackendShare share = {},
                                    std::string_view preface = {});

// Runs one accepted connection on the calling worker's loop and closes it at the end; accepted
// is the non-blocking client socket. The descriptor, not its socket object,
// travels in: this frame lives as long as the connection, and an idle one should cost little.
// The client's handshake is bounded by the plan's handshake time-out, on the worker's wheel.
// With a record (null when the connection is neither logged nor counted) every stage notes
// what it learnt, and the stage that ends the connection concludes how; the caller finishes it.
event::Task<void> handleConn(UniqueFd accepted, const TunnelPlan& plan, DeadlineWheel& deadlines,
                                ConnectionRecord* record, BackendShare backends = {});

}  // namespace qm
