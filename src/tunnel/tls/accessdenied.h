// The access_denied alert for a client that the identity rules refuse, which OpenSSL's own
// verification never sends: written on the connection ahead of the library's alert.
#pragma once

#include <openssl/ssl.h>

namespace qm {

// Installs on a server context what the alert needs: the server's TLS 1.3 traffic secret from
// the key log, and a look at the client's Certificate message, so that a client that sends
// none is refused with the alert too. Both end with each handshake.
void prepareAccessDenied(SSL_CTX* ctx);

// From inside a callback of ssl's handshake, once the client's certificate is refused: sends
// access_denied and sends what the library writes after it nowhere. False when it could not
// be sent; the library's own alert then goes out as it would.
bool sendAccessDenied(SSL* ssl);

// Whether the identity rules refused ssl's client (sendAccessDenied was called for it, whether
// or not the alert went out).
bool deniedAccess(const SSL* ssl);

}  // namespace qm
