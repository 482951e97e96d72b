// The launcher: loads the certificate material and hands the configuration to the daemon child.
#pragma once

namespace qm {

// Returns once the daemon child runs; with --foreground runs the tunnels and does not return.
void runLauncher();

}  // namespace qm
