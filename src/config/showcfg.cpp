// The configuration display (--showcfg).
#include "config/showcfg.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "common/colorjson.h"
#include "common/files.h"
#include "common/plainjson.h"
#include "common/preprocess.h"
#include "common/report.h"
#include "common/strings.h"
#include "config/codec.h"
#include "config/model.h"

namespace qm {
namespace {

constexpr int kWidth = 120;

// The display reads the file again in its file form, so it shows what the file says and none of
// the texts that loading adds.
_Config readFileForm() {
  _Config config;
  auto text = readWholeFile(configFile);
  CheckError(text.error, true, 3, optMono, "Failed to read configuration file: %s.", configFile);
  auto json = PreprocessJson(text.value, configFile);
  CheckError(json.error, true, 3, optMono, "Failed to preprocess configuration file: %s.", configFile);
  CheckError(decodeJson(json.value, config), true, 3, optMono, "Failed to parse configuration file: %s.", configFile);
  return config;
}

// The lists a tunnel may leave out are shown as [], never as null.
void fillAbsentLists(_Config& config) {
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
void eachPassphrase(_Config& config, F&& f) {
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
void maskPassphrases(_Config& config) {
  eachPassphrase(config, [](std::string& p) {
    if (isSet(p)) p.assign(p.size(), '*');
  });
}

bool anyPassphraseSet(_Config& config) {
  bool any = false;
  eachPassphrase(config, [&](std::string& p) { any = any || isSet(p); });
  return any;
}

// Only the real user id counts, so a copy that runs with an effective id of 0 alone (set-user-id)
// does not show pass phrases to whoever started it.
void guardPassphrases(_Config& config) {
  if (!optPassphrase) {
    maskPassphrases(config);
  } else if (anyPassphraseSet(config) && ::getuid() != 0) {
    OutputError(true, 3, optMono, "Displaying pass phrases requires running as root.");
  }
}

void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The path goes in as text, so a "%" in it is shown as it stands.
void writeHeader() {
  if (optMono) {
    put("Configuration file: " + configFile + "\n");
  } else {
    put("\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + configFile + "\033[0m\n");
  }
}

std::string displayText(const _Config& config) {
  try {
    return encodeIndented(config, 4);
  } catch (const std::exception&) {
    return fieldNameForm(config);
  }
}

}  // namespace

void showConfig() {
  _Config config = readFileForm();
  fillAbsentLists(config);
  guardPassphrases(config);
  writeHeader();
  const std::string text = displayText(config);
  put(optMono ? PlainJSON(text, kWidth) : ColorJSON(text, "", kWidth));
}

}  // namespace qm
