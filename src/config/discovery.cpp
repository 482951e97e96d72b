// Finding and reading the configuration file.
#include "config/discovery.h"

#include "cli/options.h"
#include "common/report.h"

namespace qm {

void readConfig() { OutputError(true, 2, optMono, "Cannot find configuration file."); }

}  // namespace qm
