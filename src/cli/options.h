// Command-line options: the nine values, parsed once by main and handed down from there.
#pragma once

#include <string>

namespace qm {

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showCfg = false;
  bool check = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
};

// Outcome of parsing: go on with the options, or end with the exit code after printing text on
// standard error.
struct ParseOutcome {
  Options options;
  bool proceed = true;
  int exitCode = 0;
  std::string errorText;  // error line and option listing, for standard error
};

// Parses the arguments after the program name into option values. Parsing stops at the
// first non-option, a lone "-", or after a consumed "--"; a later occurrence wins.
ParseOutcome parseOptions(int argc, const char* const* argv);

// The listing of all options with their help texts.
std::string optionListing();

// Parses the command line and applies the exclusion rule; ends the process on failure.
Options parseCommandLine(int argc, const char* const* argv);

}  // namespace qm
