// Command-line options: the nine process-wide values, written once during start-up.
#pragma once

#include <string>

namespace qm {

extern bool optForeground;
extern bool optDaemon;
extern bool optShowPid;
extern bool optShowCfg;
extern bool optPassphrase;
extern bool optHelp;
extern bool optVersion;
extern bool optMono;
extern std::string optConfig;

// Outcome of parsing: go on, or end with the exit code after printing text on standard error.
struct ParseOutcome {
  bool proceed = true;
  int exitCode = 0;
  std::string errorText;  // error line and option listing, for standard error
};

// Parses the arguments after the program name into the option values. Parsing stops at the
// first non-option, a lone "-", or after a consumed "--"; a later occurrence wins.
ParseOutcome parseOptions(int argc, const char* const* argv);

// The listing of all options with their help texts.
std::string optionListing();

// Parses the command line and applies the exclusion rule; ends the process on failure.
void parseCommandLine(int argc, const char* const* argv);

}  // namespace qm
