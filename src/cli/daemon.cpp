// The daemon child (--daemon): drops the hand-off file and runs the tunnels.
#include "cli/daemon.h"

#include "cli/options.h"
#include "common/hostutil.h"
#include "common/report.h"
#include "tunnel/runner.h"

namespace qm {

void runDaemonChild() {
  if (optConfig.empty()) OutputError(true, 1, optMono, "The %s option is required.", "--config");
  // Removes the file only inside the temporary directory: a configuration named by hand stays.
  CheckError(DeleteTempFiles(optConfig), false, -1, optMono, "Failed to delete temporary configuration file %s.",
             optConfig);
  runDaemon();
}

}  // namespace qm
