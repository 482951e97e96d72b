// The warnings about what a configuration file says that nothing reads.
#include "config/warnings.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/strings.h"

namespace qm {
namespace {

// Compares the words of a parsed configuration with tables of accepted ones and reports every
// misfit, leaving the configuration as it is. warnUnread is the entry: it passes the unknown keys
// it was given to warnKey, then takes three words of each tunnel through warnWord, each with the
// table for its key.
struct Words {
  const char* key;
  // Entries must be lower case, since only the written word is normalised: " Required " becomes
  // "required" and matches.
  std::initializer_list<const char*> known;
  const char* fallback;
};

// The array behind each list lasts as long as these constants; an initializer_list owns nothing,
// so a copy of a Words must not outlive its source.
constexpr Words kClientAuth{"client-auth", {"no", "request", "any", "optional", "required"},
                            "no client certificate is asked for"};
constexpr Words kClientVerify{"client-verify", {"cert"}, "client certificates are not pinned"};
constexpr Words kServerVerify{"server-verify", {"skip", "cert"}, "the backend's certificate is verified as usual"};

void warnKey(const UnknownKey& unknown, const Reporter& reporter) {
  const std::string where = unknown.where.empty() ? "the configuration" : unknown.where;
  if (unknown.suggestion.empty()) {
    reporter.warn("Unknown key \"%s\" in %s is ignored.", unknown.key, where);
  } else {
    reporter.warn("Unknown key \"%s\" in %s is ignored. Did you mean \"%s\"?", unknown.key, where,
                  unknown.suggestion);
  }
}

// Compared as the loader stores it (lower case, no surrounding white space); an empty word is
// the default and no mistake.
void warnWord(const std::string& written, const Words& words, const std::string& label, const Reporter& reporter) {
  const std::string word = toLowerAscii(trimSpace(written));
  if (word.empty()) return;
  if (std::any_of(words.known.begin(), words.known.end(), [&](const char* known) { return word == known; })) return;
  // Quotes the text as written, not the normalised word, so it can be found in the file.
  reporter.warn("Unknown value \"%s\" of \"%s\" in tunnel %s: %s.", written, words.key, label, words.fallback);
}

}  // namespace

void warnUnread(const Config& config, const UnknownKeys& unknownKeys, const Reporter& reporter) {
  for (const UnknownKey& unknown : unknownKeys) warnKey(unknown, reporter);
  if (!config.Tunnels) return;
  for (const Tunnel& tunnel : *config.Tunnels) {
    const std::string label = tunnel.Name();
    warnWord(tunnel.Listen.ClientAuth, kClientAuth, label, reporter);
    warnWord(tunnel.Listen.ClientVerify, kClientVerify, label, reporter);
    warnWord(tunnel.Connect.ServerVerify, kServerVerify, label, reporter);
  }
}

}  // namespace qm
