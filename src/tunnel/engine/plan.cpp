// A tunnel's plan: its addresses, time-outs, limit and the TLS contexts of both sides.
#include "tunnel/engine/plan.h"

#include "tunnel/event/address.h"

namespace qm {
namespace {

// The connect side's context is built once here; a bad settings string stops the start as it
// would stop the first connection.
std::optional<Failure> buildConnectSide(TunnelPlan& plan) {
  const TCPConnect& connect = plan.tunnel.Connect;
  plan.connectTls = connect.ConnectTLS;
  if (!plan.connectTls) return std::nullopt;
  ContextBuild built = buildClientContext(connect);
  if (built.customError) return Failure::because(built.customError, 2, "Tunnel %s connect settings is invalid.", plan.label);
  plan.clientCtx = std::move(built.ctx);
  plan.clientCtxError = built.error;
  plan.clientDynamicRecords = !built.options.dynamicRecordSizingDisabled;
  plan.clientBadPairs = std::move(built.badPairs);
  plan.clientBadCaFiles = std::move(built.badCaFiles);
  return std::nullopt;
}

// Sets `unusable` when the listen side cannot serve TLS (no certificate at all).
std::optional<Failure> buildListenSide(TunnelPlan& plan, Error& unusable) {
  const TCPListen& listen = plan.tunnel.Listen;
  if (!listen.Certs || listen.Certs->empty()) return std::nullopt;
  ContextBuild built = buildServerContext(listen);
  for (const PairFailure& bad : built.badPairs) {
    plan.reporter.warnIf(bad.error, "Failed to load server certificate: %s.", bad.certFile);
  }
  for (const std::string& file : built.badCaFiles) plan.reporter.warn("Falied to load CA certificate file: %s.", file);
  if (built.customError) return Failure::because(built.customError, 2, "Tunnel %s listen settings is invalid.", plan.label);
  unusable = built.error;
  if (unusable) return std::nullopt;
  plan.serverCtx = std::move(built.ctx);
  plan.serverDynamicRecords = !built.options.dynamicRecordSizingDisabled;
  return std::nullopt;
}

// Absent and 0 mean the default; -1 means none (validation refused every other negative).
int32_t handshakeTimeout(const Extra<int32_t>& seconds) {
  if (!seconds || *seconds == 0) return kDefaultHandshakeTimeout;
  return *seconds > 0 ? *seconds : 0;
}

int32_t positiveOrNone(const Extra<int32_t>& value) { return value && *value > 0 ? *value : 0; }

// Validation took only "", "v1" and "v2".
int proxyVersionSent(const Extra<std::string>& word) {
  if (!word || word->empty()) return 0;
  return *word == "v1" ? 1 : 2;
}

}  // namespace

PlanBuild buildPlan(Tunnel tunnel, const Reporter& reporter) {
  PlanBuild build;
  build.plan = std::make_unique<TunnelPlan>();
  TunnelPlan& plan = *build.plan;
  plan.tunnel = std::move(tunnel);
  plan.label = plan.tunnel.Name();
  plan.listenAddress = joinHostPort(plan.tunnel.Listen.Addr, plan.tunnel.Listen.Port);
  plan.backendAddress = joinHostPort(plan.tunnel.Connect.Addr, plan.tunnel.Connect.Port);
  plan.backends = planBackends(plan.tunnel.Connect);
  plan.dialTimeoutNanos = dialTimeoutNanos(plan.tunnel.Connect.Timeout);
  const TCPListen& listen = plan.tunnel.Listen;
  plan.handshakeTimeoutSeconds = handshakeTimeout(listen.HandshakeTimeout);
  plan.relay.idleTimeoutSeconds = positiveOrNone(listen.IdleTimeout);
  plan.maxConnections = positiveOrNone(listen.MaxConnections);
  if (listen.ProxyProtocol) plan.acceptProxy = proxyModeOf(*listen.ProxyProtocol);
  plan.sendProxy = proxyVersionSent(plan.tunnel.Connect.ProxyProtocol);
  plan.reporter = reporter;
  plan.relay.reporter = &plan.reporter;
  plan.relay.label = plan.label;
  build.failure = buildConnectSide(plan);
  if (!build.failure) build.failure = buildListenSide(plan, build.unusable);
  return build;
}

}  // namespace qm
