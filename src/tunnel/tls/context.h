// The one place where a tunnel side's loaded texts and settings become an OpenSSL SSL_CTX.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/ossl.h"
#include "config/model.h"
#include "tunnel/tls/settings.h"

namespace qm {

// A key pair of the side's certs list that could not be decoded.
struct PairFailure {
  size_t index = 0;
  std::string certFile;
  Error error;
};

// What building a side's context found, in the order the callers report it: the pairs left
// out, the CA items that added no certificate, then the custom settings' error.
struct ContextBuild {
  SslCtxPtr ctx;
  TlsOptions options;
  std::vector<PairFailure> badPairs;
  std::vector<std::string> badCaFiles;
  Error customError;  // the side's custom string failed; the options applied before it stay
  Error error;        // no usable context (for a server: not a single certificate); reported
                      // after customError, as the listener's start failure
};

// Loads the crypto providers (DES-CBC keys need "legacy") and OpenSSL's TLS library; called
// once by main before any other work, harmless to call again.
void initTls();

// Server context of a listen side: certificates, client policy, client CA pool, pin check and
// custom settings, built once per listener and shared by all its connections. The context keeps
// its own copies of the pairs and the pin set; the record may go away after the call. With no
// decodable pair, error is set and ctx is still returned.
ContextBuild buildServerContext(const TCPListen& listen);

// Client context of a connect side: client certificates, root pool or the system's trust
// store, verification switch, pin check and custom settings; built once per tunnel.
ContextBuild buildClientContext(const TCPConnect& connect);

// Per connection on the connect side: the name to send (unless an IP address) and to verify.
// Fails when there is no name to verify (empty server-name and address, verification on).
Error prepareClientSsl(SSL* ssl, const TCPConnect& connect);

// The error of a failed handshake on ssl, for messages: the pin check's failure text when it
// refused the peer (also a peer without a certificate on a pinned side), else "what: certificate
// verify failed: <reason>", else what with the error queue's reasons. Clears the queue, and
// marks a client without a certificate on a side with identity rules as refused by them.
Error handshakeError(SSL* ssl, std::string_view what);

// Whether the identity rules refused ssl's client in its handshake: a certificate that matched
// none of them, or none at all (known once handshakeError has read the failure).
bool refusedByIdentityRules(const SSL* ssl);
// The certificate that the identity rules refused; null when they refused none or the client
// sent none.
const X509* refusedCertificate(const SSL* ssl);

}  // namespace qm
