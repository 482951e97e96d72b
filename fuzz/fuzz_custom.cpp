// Fuzz target: custom TLS settings strings for both sides of a tunnel, parsed by applyCustom,
// turned into OpenSSL contexts by the context builder and tried in an in-memory handshake.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "fuzz_tls.h"
#include "tunnel/tls/context.h"

namespace {

bool knownMessage(const std::string& text) {
  return text.starts_with("Invalid custom setting: \"") || text.starts_with("Unknown custom setting: \"");
}

// The builder reports the same error as applyCustom alone, and leaves OpenSSL's queue empty.
void checkBuild(const qm::ContextBuild& build, const std::string& custom) {
  qm::TlsOptions options;
  const qm::Error direct = qm::applyCustom(custom, options);
  if (direct && !knownMessage(direct.text())) std::abort();
  if (direct.text() != build.customError.text()) std::abort();
  if (ERR_peek_error() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::initTls();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = qm::fuzz::splitInput(data, size, 2);
  const auto& pair = qm::fuzz::selfSigned();

  qm::TCPListen listen;
  listen.Certs = std::vector<qm::CertKeyPair>{{"self.pem", "self.key", pair.certPem, pair.keyPem, ""}};
  listen.Custom = parts[0];
  qm::TCPConnect connect;
  connect.Addr = "localhost";
  connect.ConnectTLS = true;
  connect.ServerVerify = "skip";
  connect.Custom = parts[1];

  qm::ContextBuild server = qm::buildServerContext(listen);
  if (!server.ctx || server.error) std::abort();
  checkBuild(server, parts[0]);
  qm::ContextBuild client = qm::buildClientContext(connect);
  if (!client.ctx || client.error) std::abort();
  checkBuild(client, parts[1]);

  (void)qm::fuzz::memoryHandshake(server.ctx.get(), client.ctx.get());
  qm::clearOpensslErrors();
  return 0;
}
