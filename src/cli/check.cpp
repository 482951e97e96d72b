// The configuration check (--check): a start up to the point where it would listen.
#include "cli/check.h"

#include "cli/prepare.h"
#include "common/report.h"
#include "tunnel/process/runner.h"

namespace qm {

void runCheck(Config config, const std::string& configPath, const UnknownKeys& unknownKeys, bool mono) {
  const Reporter reporter(mono);
  const Prepared ready = prepareStart(std::move(config), configPath, unknownKeys, reporter);
  if (auto failure = checkTunnels(ready.config, reporter)) reporter.fatal(*failure);
  reporter.success("Configuration is valid.");
  exitWithNewline(0);
}

}  // namespace qm
