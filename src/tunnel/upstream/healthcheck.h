// Health checks of backends: one process per set of workers opens a TCP connection to each
// backend of every tunnel with a check interval, at that interval, and records in the block
// the workers share whether it was accepted.
//
// The daemon starts the checker when some tunnel of a set has "check-interval" above 0: it
// forks it once the set's block (BackendStates) is mapped, as one more child of the set (a
// WorkerProcesses of one, so that a killed checker is replaced like a killed worker), and the
// child closes every listening socket and the launcher's pipe it inherited before it calls
// runHealthChecks. The set's end ends it: the drain signal or the end signal of the workers
// (SIGTERM; SIGKILL does as well). A reload gives the new set a block and a checker of its own.
#pragma once

#include <chrono>
#include <vector>

#include "common/error.h"
#include "tunnel/event/task.h"
#include "tunnel/upstream/backends.h"

namespace qm {

// Whether `backend` accepts a TCP connection within `timeout`, its look-up included: every
// address in turn, the connection closed at once without a byte sent. The error of the last
// address, worded as a dial's ("dial tcp 127.0.0.1:80: Connection refused").
event::Task<Error> checkBackend(const Backend& backend, std::chrono::seconds timeout);

// Checks every backend of each tunnel whose plan has a check interval, the first time at once,
// and records each result in `states` (tunnel i of `tunnels` is tunnel i of the block). Each
// backend is checked on its own: a slow one delays only its own next check. The checks run on
// the calling loop for as long as it runs, so `tunnels` and `states` must outlive it; this
// completes only when cancelled, and the checks run on even then.
event::Task<void> checkBackends(const std::vector<BackendPlan>& tunnels, const BackendStates& states);

// The checker process: runs checkBackends on a loop of its own until SIGTERM or the drain
// signal arrives (both taken here from a signalfd, whatever the mask inherited), then ends the
// process with 0.
[[noreturn]] void runHealthChecks(const std::vector<BackendPlan>& tunnels, const BackendStates& states);

}  // namespace qm
