// The usage screen.
#include "cli/usage.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "common/build.h"
#include "common/execdir.h"

namespace qm {

// Prints the help screen as text with the colour codes already in it. showUsage first builds the
// pieces that several command forms share, the search list and the coloured option names, then
// writes the forms in order through put and entry. The search list names the real directory of the
// executable when ExecDir finds it, which relies on argument zero having been recorded before. The
// output goes through stdout's buffer, and flushing is left to the caller.
extern const char kUsageRevision[] = "$Rev: 5389 $";

namespace {

// Its closing reset also ends the bold that the heading began, so what follows the name is not
// bold.
const std::string kProgram = "\033[0;34;1mquillmoor\033[0m";
constexpr std::string_view kMonoText = "     Disable to colorize the output.\n\n";

// With a value name, option("--config", "CONFIG_FILE") shows as --config=<CONFIG_FILE>; each
// coloured part resets itself, so tokens can be joined freely.
std::string option(std::string_view name, std::string_view valueName = {}) {
  std::string token = "\033[31m" + std::string(name) + "\033[0m";
  if (!valueName.empty()) token += "\033[38;5;28m=\033[0m<\033[35m" + std::string(valueName) + "\033[0m>";
  return token;
}

// The directory goes in as text, never as a format, so a "%" in it is shown as it stands.
std::string execDirLine() {
  auto dir = ExecDir();
  // An unresolved directory is no error for a help screen: the line describes the place in words
  // instead.
  if (dir.error) return "      - \033[38;5;27mquillmoor.json\033[0m in the directory where the command is located\n";
  return "      - \033[38;5;27m" + dir.value + "/quillmoor.json\033[0m\n        (directory where the command is located)\n";
}

// In the order the search tries them (config/discovery.cpp).
std::string searchListBlock(const std::string& execLine) {
  // execLine has to bring its own newline; the blank line at the end closes the entry.
  return "     Specify a configuration file. By default, it uses the following files in order:\n"
         "      - \033[38;5;27m~/quillmoor.json\033[0m\n" +
         execLine + "      - \033[38;5;27m/etc/quillmoor/config.json\033[0m\n\n";
}

// Written by length, since a view need not end in a NUL.
void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void entry(const std::string& token, std::string_view description) {
  put("   " + token + "\n");
  put(description);
}

}  // namespace

void showUsage() {
  // Looked up once, as PATH may have to be searched, and reused by forms 1, 2 and 5.
  const std::string searchList = searchListBlock(execDirLine());
  const std::string config = option("--config", "CONFIG_FILE");
  const std::string mono = option("--mono");

  put("\033[1mUsage:\033[0m\n\n");

  put("\033[1m1. " + kProgram + " " + config + " [" + mono + "] [" + option("--foreground") + "] [" +
      option("--show-pid") + "] [" + option("--daemon") + "]\n\n");
  put("   Run as daemon service.\n\n");
  entry(config, searchList);
  entry(option("--foreground"), "     Running in the foreground, don't create fork process.\n\n");
  entry(option("--show-pid"), "     Display process ID.\n\n");
  entry(mono, kMonoText);
  entry(option("--daemon"), "     Create fork process with configured user and group (internal used).\n\n");

  put("\033[1m2. " + kProgram + " " + option("--showcfg") + " [" + config + "] [" + option("--passphrase") + "] [" +
      mono + "]\n\n");
  put("   Display current configuration.\n\n");
  entry(option("--showcfg"), "     Show current configuration.\n\n");
  entry(config, searchList);
  entry(option("--passphrase"), "     Whether to display pass phrase when displaying configuration.\n\n");
  entry(mono, kMonoText);

  put("\033[1m3. " + kProgram + " " + option("--help") + "\n\n");
  put("   Display usage.\n\n");
  entry(option("--help"), "     Display the usage.\n\n");

  put("\033[1m4. " + kProgram + " " + option("--version") + " [" + mono + "]\n\n");
  put("   Display version information.\n\n");
  entry(option("--version"), "      Display version information.\n\n");
  entry(mono, kMonoText);

  put("\033[1m5. " + kProgram + " " + option("--check") + " [" + config + "] [" + mono + "]\n\n");
  put("   Check configuration: load every file and TLS setting, bind and dial nothing.\n\n");
  entry(option("--check"), "     Check the configuration and exit.\n\n");
  entry(config, searchList);
  entry(mono, kMonoText);
}

}  // namespace qm
