// A reload: the configuration read again, and its generation started beside the running one.
#include "tunnel/process/reload.h"

#include <utility>

#include "tunnel/observe/metricsserver.h"
#include "tunnel/process/tunnels.h"

namespace qm {
namespace {

// A changed address is bound now, as a reload binds a tunnel's; one that cannot be bound fails
// the reload (reported here).
bool bindChangedEndpoint(EndpointChange& endpoint, const std::string& served, const Reporter& reporter) {
  if (endpoint.address.empty() || endpoint.address == served) return true;
  auto bound = bindMetricsEndpoint(endpoint.address);
  if (reporter.warnIf(bound.error, "Failed to start metrics endpoint: %s.", endpoint.address)) return false;
  endpoint.listener = std::move(bound.value);
  return true;
}

Outcome<Reloaded> failed(Failure failure) {
  Outcome<Reloaded> reloaded;
  reloaded.failure = std::move(failure);
  return reloaded;
}

}  // namespace

std::string endpointAddress(const Config& config) {
  return servesMetrics(config) ? metricsAddress(config.Metrics->Addr, config.Metrics->Port) : std::string();
}

Outcome<Reloaded> reload(const ConfigReader& reread, const Generation& running, const std::string& served,
                         const GenerationHooks& hooks, const Reporter& reporter) {
  if (!reread) return failed(Failure::of(1, "The configuration file is not known."));
  Outcome<Config> read = reread(reporter);
  if (read.failure) return failed(std::move(*read.failure));
  const Config& config = read.value;
  ReloadedTunnels next = reloadTunnels(config.Tunnels, running.tunnels(), reporter);
  if (next.failure) return failed(std::move(*next.failure));
  if (next.refused) return failed(Failure{});
  // Bound before the new workers fork: they close it as they close the daemon's own.
  EndpointChange endpoint{endpointAddress(config), {}};
  if (!bindChangedEndpoint(endpoint, served, reporter)) return failed(Failure{});
  auto started = Generation::start(std::move(next.tunnels), config, hooks, reporter, endpoint.listener.get());
  if (started.failure) return failed(std::move(*started.failure));
  Outcome<Reloaded> reloaded;
  reloaded.value = Reloaded{std::move(started.value), std::move(endpoint), drainLimit(config)};
  return reloaded;
}

}  // namespace qm
