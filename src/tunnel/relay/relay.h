// The relay between a client and its backend connection, with half-close.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/report.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/event/task.h"
#include "tunnel/relay/copy.h"
#include "tunnel/relay/flow.h"
#include "tunnel/relay/stream.h"

namespace qm {

// What a relay needs of its tunnel, fixed when the tunnel is planned; it views the plan's own
// reporter and label, which outlive every connection.
struct RelaySettings {
  int32_t idleTimeoutSeconds = 0;      // 0: none
  const Reporter* reporter = nullptr;  // for the warning of a fault of ours that ended a connection
  std::string_view label;              // the tunnel, in that warning
};

// How a relay ended: the idle time-out ended it, or the side of the first end that was not a
// clean one (a failure to read a side, to write or shut it down, a TLS stream that side cut
// short) failed, which the traffic's `fault` then tells; else both sides closed.
enum class RelayEnd : uint8_t { closed, clientError, backendError, idleTimeout };

// Copies both ways until both directions have ended, then closes the backend and then the
// client. End of stream on one side ends the other side's sending direction (close_notify and
// TCP shutdown) while the opposite direction goes on; a failure in either direction ends both.
// Between two plain connections the bytes move kernel to kernel (spliceDirection). An exception
// that escapes a direction ends the connection and is reported with the settings' label. With
// an idle time-out, a deadline on `deadlines` ends both streams once no byte has moved either
// way for that long (close_notify first on TLS). With `traffic`, the bytes each way go to its
// tallies and its fault says what failed.
event::Task<RelayEnd> pipeAndClose(Stream& client, Stream& backend, const RelaySettings& settings,
                                      DeadlineWheel& deadlines, Traffic* traffic);
// The same with both directions run by `direction`; spliceDirection needs two plain connections.
// Without a wheel there is no idle time-out.
event::Task<RelayEnd> pipeAndClose(Stream& client, Stream& backend, const RelaySettings& settings,
                                      Direction direction, DeadlineWheel* deadlines = nullptr,
                                      Traffic* traffic = nullptr);

}  // namespace qm
