// Entry: options, banner and the dispatch to exactly one mode.
#include <cstdio>
#include <cstdlib>

#include "cli/banner.h"
#include "cli/daemon.h"
#include "cli/launcher.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "common/build.h"
#include "common/hostutil.h"
#include "config/discovery.h"
#include "config/showcfg.h"
#include "tunnel/tlscontext.h"

namespace qm {

extern const char kMainRevision[] = "$Rev: 6137 $";

namespace {

void registerRevisions() {
  for (const char* marker : {kMainRevision, kConfigRevision, kCommonRevision, kUsageRevision, kProcattrRevision,
                             kPasswordRevision}) {
    GetBuild(marker);
  }
}

[[noreturn]] void finish() {
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  using namespace qm;
  SetArgZero(argc > 0 ? argv[0] : "");
  parseCommandLine(argc, argv);
  registerRevisions();
  initTls();

  if (!optDaemon) showVersion();
  std::fputs("\n", stdout);
  std::fflush(stdout);  // a log behind a pipe shows the banner before the status lines
  if (optVersion) finish();
  if (optHelp) {
    showUsage();
    finish();
  }
  readConfig();
  if (optShowCfg) {
    showConfig();
    finish();
  }
  if (optDaemon) runDaemonChild();  // ends in the tunnel runner
  runLauncher();
  finish();
}
