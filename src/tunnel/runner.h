// The tunnel runner: starts every tunnel of the configuration and waits for a stop signal.
#pragma once

#include <atomic>
#include <cstdint>

namespace qm {

// Tunnels whose listener has not failed; listeners decrement it when they cannot start.
extern std::atomic<int32_t> activeTunnels;

// Runs the tunnels of `configuration` until interrupt, terminate or quit; never returns.
[[noreturn]] void runDaemon();

}  // namespace qm
