// The facts of a client's TLS handshake that a version 2 PROXY header passes to the backend.
#pragma once

#include <openssl/ssl.h>

#include "tunnel/proxy/header.h"

namespace qm {

// What the completed handshake on `ssl` settled: protocol, server name, version, cipher, and
// the client certificate's common name and how it was presented and verified.
ProxyTls proxyTlsOf(const SSL* ssl);

}  // namespace qm
