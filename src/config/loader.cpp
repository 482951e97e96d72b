// Certificate, key and CA file loading for the launcher.
#include "config/loader.h"

#include <unistd.h>

#include "common/certpool.h"
#include "common/files.h"
#include "common/keypair.h"
#include "common/paths.h"
#include "common/pemcrypt.h"
#include "common/strings.h"
#include "config/jsonwrite.h"
#include "config/model.h"
#include "config/password.h"

namespace qm {
namespace {

constexpr int kAttempts = 3;

// The messages of one side.
struct SideTexts {
  const char* certRequired;
  const char* certUnreadable;
  const char* keyRequired;
  const char* keyUnreadable;
  const char* loadFailed;
};

constexpr SideTexts kServerTexts{
    "The server certificate file is required: %d:%s - %d.", "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.", "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s."};

constexpr SideTexts kClientTexts{
    "The client certificate file is required: %d:%s - %d.", "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.", "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s."};

// One tunnel's turn: its index and label, where relative names resolve, and whether any
// problem was reported.
struct Turn {
  const Reporter& reporter;
  const std::string& configDir;
  const KeyPassphrases* remembered;  // a reload: no prompt
  size_t index;
  std::string label;
  bool failed = false;

  void warn(const char* format, const auto&... args) {
    reporter.warn(format, args...);
    failed = true;
  }
  void check(const Error& err, const char* format, const auto&... args) {
    if (reporter.warnIf(err, format, args...)) failed = true;
  }
  // Trimmed; a relative name joined to the configuration file's directory and cleaned.
  std::string resolveName(std::string_view name) const {
    std::string_view trimmed = trimSpace(name);
    if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
    return joinPath(configDir, trimmed);
  }
};

std::string normalised(const std::string& value) { return toLowerAscii(trimSpace(value)); }

void normalise(Tunnel& t) {
  t.Listen.ClientAuth = normalised(t.Listen.ClientAuth);
  t.Listen.ClientVerify = normalised(t.Listen.ClientVerify);
  t.Connect.ServerVerify = normalised(t.Connect.ServerVerify);
}

bool needsClientCa(const TCPListen& listen) {
  const bool hasCerts = listen.Certs && !listen.Certs->empty();
  const bool noCa = !listen.CACerts || listen.CACerts->empty();
  const std::string& policy = listen.ClientAuth;
  return hasCerts && noCa && (policy == "any" || policy == "optional" || policy == "required");
}

// Reads one file of a pair into (file, pem); the name as given decides the "required" warning.
void readPairFile(Turn& turn, size_t j, const char* required, const char* unreadable, std::string& file,
                  std::string& pem) {
  if (trimSpace(file).empty()) {
    turn.warn(required, turn.index, turn.label, j);
    return;
  }
  file = turn.resolveName(file);
  auto text = readWholeFile(file);
  turn.check(text.error, unreadable, file);
  pem = std::move(text.value);
}

// The absolute form of a key file's name, for the pass phrases remembered by name.
std::string keyName(const std::string& file) {
  auto absolute = absPath(file);
  return absolute.error ? file : absolute.value;
}

// A reload's decoding: the file's pass phrase, then the one the same key file was loaded with.
Result<Certificate> decodeRemembered(CertKeyPair& pair, const KeyPassphrases& remembered) {
  Result<Certificate> decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
  if (!decoded.error || decoded.error.text() != kIncorrectPassword) return decoded;
  const auto known = remembered.find(keyName(pair.KeyFile));
  if (known == remembered.end() || known->second == pair.Passphrase) return decoded;
  pair.Passphrase = known->second;
  return X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
}

// Up to three decodings, asking for the pass phrase before each retry; the answer to a prompt
// is always tried, so no prompt follows the last attempt.
Result<Certificate> decodePair(CertKeyPair& pair, const std::string& keyAsWritten) {
  Result<Certificate> decoded;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    const Error& err = decoded.error;
    if (!err || err.text() != kIncorrectPassword || attempt == kAttempts) return decoded;
    auto answer = GetPassword(Sprintf("Enter %s pass phrase: ", keyAsWritten), STDERR_FILENO);
    if (!answer.error) pair.Passphrase = std::move(answer.value);
  }
  return decoded;
}

// The hand-off text is JSON, which cannot carry a pass phrase that is not UTF-8 (one typed at
// the prompt in another encoding): such a pair goes on with its key decrypted instead. The
// hand-off file, private to the daemon's account, held key and pass phrase together already.
Error handOffDecrypted(CertKeyPair& pair, const Certificate& decoded) {
  if (isValidUtf8(pair.Passphrase)) return {};
  auto pem = unencryptedKeyPem(decoded.key.get());
  if (pem.error) return pem.error;
  pair.KeyPem = std::move(pem.value);
  pair.Passphrase.clear();
  return {};
}

void loadPairs(Turn& turn, const SideTexts& texts, List<CertKeyPair>& pairs, const List<CertKeyPair>& asWritten) {
  if (!pairs) return;
  for (size_t j = 0; j < pairs->size(); ++j) {
    CertKeyPair& pair = (*pairs)[j];
    const CertKeyPair& written = (*asWritten)[j];
    readPairFile(turn, j, texts.certRequired, texts.certUnreadable, pair.CertFile, pair.CertPem);
    readPairFile(turn, j, texts.keyRequired, texts.keyUnreadable, pair.KeyFile, pair.KeyPem);
    auto decoded = turn.remembered ? decodeRemembered(pair, *turn.remembered) : decodePair(pair, written.KeyFile);
    if (!decoded.error) decoded.error = handOffDecrypted(pair, decoded.value);
    turn.check(decoded.error, texts.loadFailed, written.CertFile);
  }
}

void loadCaFiles(Turn& turn, List<std::string>& names, List<CertItem>& items) {
  items = std::vector<CertItem>{};
  if (!names) return;
  CertPool pool;
  for (std::string& name : *names) {
    name = turn.resolveName(name);
    auto text = readWholeFile(name);
    if (text.error) {
      turn.check(text.error, "Failed to read CA certificate file: %s.", name);
      continue;
    }
    if (appendCertsFromPem(pool, text.value) == 0) {
      turn.warn("Falied to load CA certificate file: %s.", name);
      continue;
    }
    items->push_back({name, std::move(text.value)});
  }
}

void loadTunnel(Turn& turn, Tunnel& t, const Tunnel& asWritten) {
  normalise(t);
  if (needsClientCa(t.Listen)) {
    turn.warn("The CA certificate is required to validate client certificates: %d:%s.", turn.index, turn.label);
  }
  loadPairs(turn, kServerTexts, t.Listen.Certs, asWritten.Listen.Certs);
  loadCaFiles(turn, t.Listen.CACerts, t.Listen.CADatas);
  if (t.Connect.ConnectTLS) {
    loadPairs(turn, kClientTexts, t.Connect.Certs, asWritten.Connect.Certs);
    loadCaFiles(turn, t.Connect.CACerts, t.Connect.CADatas);
  }
}

}  // namespace

Outcome<Config> loadConfig(Config config, const std::string& configPath, const Reporter& reporter,
                           const KeyPassphrases* remembered) {
  if (!config.Tunnels) return {std::move(config), std::nullopt};
  const std::string configDir = dirName(configPath);
  auto& tunnels = *config.Tunnels;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    const Tunnel snapshot = tunnels[i];
    Turn turn{reporter, configDir, remembered, i, snapshot.Name()};
    loadTunnel(turn, tunnels[i], snapshot);
    if (turn.failed) return {{}, Failure::of(2, "Failed read certiticate or private key files.")};
  }
  return {std::move(config), std::nullopt};
}

KeyPassphrases rememberPassphrases(const Config& loaded) {
  KeyPassphrases remembered;
  if (!loaded.Tunnels) return remembered;
  const auto remember = [&remembered](const List<CertKeyPair>& pairs) {
    if (!pairs) return;
    for (const CertKeyPair& pair : *pairs) {
      if (!pair.Passphrase.empty() && !pair.KeyFile.empty()) remembered[keyName(pair.KeyFile)] = pair.Passphrase;
    }
  };
  for (const Tunnel& tunnel : *loaded.Tunnels) {
    remember(tunnel.Listen.Certs);
    remember(tunnel.Connect.Certs);
  }
  return remembered;
}

}  // namespace qm
