// Option registration and parsing, and the rule that at most one mode option is given.
#include "cli/options.h"

#include <cstdio>
#include <unistd.h>

#include <string_view>

#include "common/report.h"

namespace qm {

namespace {

// One table of member pointers drives both parsing and the help listing, so a new option needs
// just a field in Options and a row here. Each row sets either flag or text, and that choice
// decides whether the option is a switch or takes a value. parseOptions turns the arguments into a
// ParseOutcome without printing or exiting; parseCommandLine does both on failure, then refuses
// modes that exclude each other.
struct OptionSpec {
  const char* name;
  bool Options::*flag;          // boolean options
  std::string Options::*text;   // the text option
  const char* help;
};

// Registration order, which is also the order of the listing.
const OptionSpec kOptions[] = {
    {"foreground", &Options::foreground, nullptr, "Running in the foreground, don't create fork process."},
    {"daemon", &Options::daemon, nullptr, "Create fork process with configured user and group (internal used)."},
    {"show-pid", &Options::showPid, nullptr, "Show process ID."},
    {"showcfg", &Options::showCfg, nullptr, "Show current configuration."},
    {"check", &Options::check, nullptr, "Check the configuration without running it."},
    {"passphrase", &Options::passphrase, nullptr, "Whether to display pass phrase when displaying configuration."},
    {"help", &Options::help, nullptr, "Display the usage."},
    {"version", &Options::version, nullptr, "Display version information."},
    {"mono", &Options::mono, nullptr, "Disable to colorize the output."},
    {"config", nullptr, &Options::config, "Specify a configuration file."},
};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Leaves value untouched when the word is unknown; case counts, so "--mono=True" works and
// "--mono=tRUE" is an error.
bool parseBool(std::string_view text, bool& value) {
  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return value = true, true;
  }
  for (const char* word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return value = false, true;
  }
  return false;
}

ParseOutcome failure(const std::string& line) { return {{}, false, 2, line + "\n" + optionListing()}; }

}  // namespace

std::string optionListing() {
  std::string out = "Usage of quillmoor:\n";
  for (const auto& spec : kOptions) {
    out += "  --";
    out += spec.name;
    if (spec.text) out += " CONFIG_FILE";
    out += "\n        ";
    out += spec.help;
    out += "\n";
  }
  return out;
}

ParseOutcome parseOptions(int argc, const char* const* argv) {
  ParseOutcome parsed;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Must come before the next test: "--" leaves an empty name, which would be reported as bad
    // syntax.
    if (arg == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool hasValue = false;
    // The first "=" splits, so "--config=a=b" names the file "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionSpec* spec = findOption(name);
    if (!spec) {
      // Not in the table, so it is caught here: the listing alone, with exit code 0 instead of 2.
      if (name == "h") return {{}, false, 0, optionListing()};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (spec->flag) {
      // A switch never takes the next argument: "--mono false" turns mono on, then parsing stops
      // at "false".
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return failure("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                       ": parse error");
      }
      parsed.options.*spec->flag = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "--config --mono" names a file
      // "--mono".
      value = argv[++i];
    }
    parsed.options.*spec->text = std::string(value);
  }
  return parsed;
}

Options parseCommandLine(int argc, const char* const* argv) {
  ParseOutcome outcome = parseOptions(argc, argv);
  if (!outcome.proceed) {
    writeAll(STDERR_FILENO, outcome.errorText);
    // Skips exit handlers and stdio flushing; the text above went to the descriptor, not to a
    // stdio buffer.
    std::_Exit(outcome.exitCode);
  }
  const Options& o = outcome.options;
  // Each bool counts as 0 or 1, so the sum is the number of modes given.
  if (o.foreground + o.daemon + o.showCfg + o.help + o.version > 1) {
    Reporter(o.mono).fatal(
        Failure::of(1, "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."));
  }
  if (o.check && o.foreground + o.daemon + o.showCfg + o.help + o.version > 0) {
    Reporter(o.mono).fatal(Failure::of(
        1, "Option --check cannot be combined with --foreground, --daemon, --showcfg, --help or --version."));
  }
  return outcome.options;
}

}  // namespace qm
