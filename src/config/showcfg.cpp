// The configuration display (--showcfg).
#include "config/showcfg.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "common/colorjson.h"
#include "common/files.h"
#include "common/plainjson.h"
#include "common/preprocess.h"
#include "common/strings.h"
#include "config/codec.h"
#include "config/configfile.h"
#include "config/model.h"

namespace qm {
namespace {

constexpr int kWidth = 120;

// The display reads the file again in its file form, so it shows what the file says and none of
// the texts that loading adds.
Outcome<FileConfig> readFileForm(const std::string& path) {
  Outcome<FileConfig> read;
  auto text = readWholeFile(path);
  if (text.error) return {{}, Failure::because(text.error, 3, "Failed to read configuration file: %s.", path)};
  auto json = PreprocessJsonMapped(text.value, path);
  if (json.error) return {{}, Failure::because(json.error, 3, "Failed to preprocess configuration file: %s.", path)};
  if (Error err = decodePreprocessed(json.value, read.value)) {
    return {{}, Failure::because(err, 3, "Failed to parse configuration file: %s.", path)};
  }
  return read;
}

// The lists a tunnel may leave out are shown as [], never as null.
void fillAbsentLists(FileConfig& config) {
  if (!config.Tunnels) return;
  for (auto& tunnel : *config.Tunnels) {
    for (auto* certs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
      if (!*certs) certs->emplace();
    }
    for (auto* ca : {&tunnel.Listen.CACerts, &tunnel.Connect.CACerts}) {
      if (!*ca) ca->emplace();
    }
  }
}

template <class F>
void eachPassphrase(FileConfig& config, F&& f) {
  if (!config.Tunnels) return;
  for (auto& tunnel : *config.Tunnels) {
    for (auto* certs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
      if (!*certs) continue;
      for (auto& pair : **certs) f(pair.Passphrase);
    }
  }
}

bool isSet(const std::string& passphrase) { return !trimSpace(passphrase).empty(); }

// One "*" per byte, so the mask tells the length in bytes and nothing else.
void maskPassphrases(FileConfig& config) {
  eachPassphrase(config, [](std::string& p) {
    if (isSet(p)) p.assign(p.size(), '*');
  });
}

bool anyPassphraseSet(FileConfig& config) {
  bool any = false;
  eachPassphrase(config, [&](std::string& p) { any = any || isSet(p); });
  return any;
}

// Only the real user id counts, so a copy that runs with an effective id of 0 alone (set-user-id)
// does not show pass phrases to whoever started it.
std::optional<Failure> guardPassphrases(FileConfig& config, bool showPassphrases) {
  if (!showPassphrases) {
    maskPassphrases(config);
  } else if (anyPassphraseSet(config) && ::getuid() != 0) {
    return Failure::of(3, "Displaying pass phrases requires running as root.");
  }
  return std::nullopt;
}

// The path goes in as text, so a "%" in it is shown as it stands.
std::string header(const std::string& path, bool mono) {
  if (mono) return "Configuration file: " + path + "\n";
  return "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + path + "\033[0m\n";
}

}  // namespace

Outcome<std::string> renderConfig(const std::string& path, const DisplaySettings& settings) {
  auto read = readFileForm(path);
  if (read.failure) return {{}, read.failure};
  FileConfig& config = read.value;
  fillAbsentLists(config);
  if (auto refused = guardPassphrases(config, settings.showPassphrases)) return {{}, refused};
  // The writer cannot fail (invalid UTF-8 becomes U+FFFD), so the field-name form is never
  // the display's text.
  const std::string text = encodeIndented(config, 4);
  return {header(path, settings.mono) + (settings.mono ? PlainJSON(text, kWidth) : ColorJSON(text, "", kWidth)),
          std::nullopt};
}

}  // namespace qm
