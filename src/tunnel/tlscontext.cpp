// The one place where a tunnel side's loaded texts and settings become an OpenSSL SSL_CTX.
#include "tunnel/tlscontext.h"

namespace qm {

ContextBuild buildServerContext(const TCPListen&) {
  ContextBuild b;
  b.error = Error::fromText("tls: not built yet");
  return b;
}

ContextBuild buildClientContext(const TCPConnect&) {
  ContextBuild b;
  b.error = Error::fromText("tls: not built yet");
  return b;
}

Error prepareClientSsl(SSL*, const TCPConnect&) { return Error::fromText("tls: not built yet"); }

Error handshakeError(SSL*, std::string_view what) { return opensslError(what); }

}  // namespace qm
