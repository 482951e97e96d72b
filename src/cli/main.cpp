// Entry: options, banner and the dispatch to exactly one mode.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "cli/banner.h"
#include "cli/check.h"
#include "cli/daemon.h"
#include "cli/handoff.h"
#include "cli/launcher.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "common/argzero.h"
#include "common/build.h"
#include "common/files.h"
#include "common/proctitle.h"
#include "common/report.h"
#include "config/codec.h"
#include "config/discovery.h"
#include "config/showcfg.h"
#include "tunnel/tls/context.h"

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

// The configuration of every mode that reads one; a failure ends the process here. A daemon
// child that cannot read its hand-off file still removes it: it holds the loaded keys and pass
// phrases.
FoundConfig readConfiguration(const Options& options, const Reporter& reporter) {
  auto found = discoverConfig(options.config, reporter, options.daemon ? kMaxHandoffSize : kMaxFileSize);
  if (!found.failure) return std::move(found.value);
  if (options.daemon && !options.config.empty() && !found.value.path.empty()) removeHandoff(options.config, reporter);
  reporter.fatal(*found.failure);
}

[[noreturn]] void showConfiguration(const Options& options, const FoundConfig& found, const Reporter& reporter) {
  auto shown = renderConfig(found.path, DisplaySettings{options.mono, options.passphrase});
  if (shown.failure) reporter.fatal(*shown.failure);
  std::fwrite(shown.value.data(), 1, shown.value.size(), stdout);
  finish();
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  using namespace qm;
  SetArgZero(argc > 0 ? argv[0] : "");
  const Options options = parseCommandLine(argc, argv);
  // The daemon and its workers name themselves in the process list; nothing reads argv after this.
  initProcTitle(argc, argv);
  // Every mode may come to hold keys and pass phrases (the daemon child reads them with its
  // configuration): no other process of the account may read them through /proc, and no core
  // file carries them. Forked workers keep this; only an exec or a change of ids resets it.
  ::prctl(PR_SET_DUMPABLE, 0);
  registerRevisions();
  initTls();

  if (!options.daemon) showVersion(options.mono);
  std::fputs("\n", stdout);
  std::fflush(stdout);  // a log behind a pipe shows the banner before the status lines
  if (options.version) finish();
  if (options.help) {
    showUsage();
    finish();
  }
  const Reporter reporter(options.mono);
  FoundConfig found = readConfiguration(options, reporter);
  if (options.showCfg) showConfiguration(options, found, reporter);
  if (options.check) runCheck(std::move(found.config), found.path, found.unknownKeys, options.mono);
  const DaemonSettings daemon{options.mono, options.showPid, {}, {}};
  if (options.daemon) runDaemonChild(found.config, options.config, daemon);  // ends in the tunnel runner
  runLauncher(std::move(found.config), found.unknownKeys,
              LaunchSettings{found.path, options.foreground, options.mono, options.showPid});
  finish();
}
