// The daemon child (--daemon).
#include "cli/daemon.h"

#include <cstdlib>

namespace qm {

void runDaemonChild() { std::exit(0); }

}  // namespace qm
