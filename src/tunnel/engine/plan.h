// A tunnel's plan: what its connections need, built once before any worker starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ossl.h"
#include "common/report.h"
#include "config/model.h"
#include "tunnel/proxy/header.h"
#include "tunnel/relay/relay.h"
#include "tunnel/tls/context.h"
#include "tunnel/upstream/backends.h"

namespace qm {

// Read-only once built. The pin checks of both contexts read `tunnel`, so a plan never moves
// once its contexts are built (it lives behind a unique_ptr).
struct TunnelPlan {
  Tunnel tunnel;
  std::string label;
  std::string listenAddress;   // "host:port" as configured, for binding and reports
  std::string backendAddress;  // "host:port" as dialled: the first backend's address
  BackendPlan backends;        // the connect side's own address first, then its further backends
  int64_t dialTimeoutNanos = 0;
  // The listen side's limits as they apply, defaults resolved; 0 means none.
  int32_t handshakeTimeoutSeconds = 0;  // the client's TLS handshake; the backend's when the dial has no time-out
  int32_t maxConnections = 0;           // over all workers
  std::optional<ProxyMode> acceptProxy;  // the PROXY header a client sends first; none: no header is read
  int sendProxy = 0;                     // the PROXY header version sent to the backend first; 0: none
  Reporter reporter;  // for the warnings of its connections
  RelaySettings relay;  // the idle time-out; views the reporter and the label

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

// A handshake time-out that the configuration leaves at 0 or gives no value.
inline constexpr int32_t kDefaultHandshakeTimeout = 60;

struct PlanBuild {
  std::unique_ptr<TunnelPlan> plan;
  Error unusable;                 // the listen side cannot serve TLS: the tunnel cannot start
  std::optional<Failure> failure;  // an invalid settings string: the daemon cannot start
};

// Builds the connect side's context, then the listen side's, reporting the key pairs and CA
// files left out as warnings, in the order a start reports them.
PlanBuild buildPlan(Tunnel tunnel, const Reporter& reporter);

}  // namespace qm
