// The signals a worker process's loop answers, sent by the daemon that forked it.
#pragma once

#include <csignal>

namespace qm {

// Stop accepting, and end once the last connection has.
inline constexpr int kDrainSignal = SIGUSR1;
// End now: write what is owed for the open connections (their access log records and counts)
// and exit.
inline constexpr int kEndSignal = SIGTERM;

}  // namespace qm
