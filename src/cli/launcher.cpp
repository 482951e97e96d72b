// The launcher.
#include "cli/launcher.h"

namespace qm {

void runLauncher() {}

}  // namespace qm
