// One accepted connection: the client's TLS handshake, the backend dial, then the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ossl.h"
#include "config/model.h"
#include "tunnel/net.h"
#include "tunnel/tlscontext.h"
#include "tunnel/tlsstream.h"

namespace qm {

// What a tunnel's connections need, built once by its listener and read-only afterwards. The
// pin checks of both contexts read `tunnel`, so a plan never moves once contexts are built.
struct TunnelPlan {
  Tunnel tunnel;
  std::string label;
  std::string backendAddress;  // "host:port" as dialled
  int64_t dialTimeoutNanos = 0;

  SslCtxPtr serverCtx;  // set when the listen side speaks TLS
  bool serverDynamicRecords = true;

  bool connectTls = false;
  SslCtxPtr clientCtx;
  Error clientCtxError;  // no usable client context: every dial fails with it
  bool clientDynamicRecords = true;
  // Reported again for every connection, as if the client side were built each time.
  std::vector<PairFailure> clientBadPairs;
  std::vector<std::string> clientBadCaFiles;
};

struct Dialled {
  std::optional<Stream> stream;
  Error error;
};

// Dials the plan's backend: every resolved address in turn, then the TLS handshake when the
// connect side speaks TLS, all within the dial time-out.
net::awaitable<Dialled> dialBackend(const TunnelPlan& plan);

// Runs one accepted connection on the calling worker and closes it at the end; fd is an
// accepted non-blocking socket of the given family.
net::awaitable<void> handleConn(int fd, bool ipv6, const TunnelPlan& plan);

}  // namespace qm
