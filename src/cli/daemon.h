// The daemon child (--daemon).
#pragma once

namespace qm {

// Removes the hand-off file and runs the tunnels; does not return.
[[noreturn]] void runDaemonChild();

}  // namespace qm
