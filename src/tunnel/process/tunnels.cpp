// The tunnels of a configuration: plans, and listening sockets bound or kept.
#include "tunnel/process/tunnels.h"

#include <fcntl.h>

#include <string>
#include <utility>

#include "tunnel/event/bind.h"

namespace qm {
namespace {

// A kept listening socket: the running tunnel's of the same listen address, each taken once.
// A duplicate, so that a reload that fails later leaves the running one as it was.
std::optional<ListeningTunnel> keptSocket(const std::vector<ListeningTunnel>& running, std::vector<bool>& taken,
                                          const std::string& address) {
  for (size_t i = 0; i < running.size(); ++i) {
    if (taken[i] || !running[i].fd.valid() || running[i].plan->listenAddress != address) continue;
    UniqueFd copy(::fcntl(running[i].fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::nullopt;
    taken[i] = true;
    return ListeningTunnel{nullptr, std::move(copy)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> eachPlan(const List<Tunnel>& tunnels, const Reporter& reporter, const PlanUse& use) {
  if (!tunnels) return std::nullopt;
  size_t started = 0;
  for (const Tunnel& tunnel : *tunnels) {
    PlanBuild build = buildPlan(tunnel, reporter);
    if (build.failure) return build.failure;
    const std::string label = build.plan->label;
    if (!reporter.warnIf(use(std::move(build.plan), build.unusable), "Failed to start tunnel: %s.", label)) ++started;
  }
  if (started == 0 && !tunnels->empty()) return Failure::of(4, "No tunnels were activated.");
  return std::nullopt;
}

// The context is gone before the fork.
Outcome<std::vector<ListeningTunnel>> startTunnels(const List<Tunnel>& tunnels, const Reporter& reporter) {
  Outcome<std::vector<ListeningTunnel>> started;
  reporter.success("Start successfully.");
  started.failure = eachPlan(tunnels, reporter, [&](std::unique_ptr<TunnelPlan> plan, Error unusable) {
    if (unusable) return unusable;
    auto bound = bindListener(plan->listenAddress);
    if (bound.error) return bound.error;
    started.value.push_back(ListeningTunnel{std::move(plan), std::move(bound.value)});
    return Error();
  });
  return started;
}

ReloadedTunnels reloadTunnels(const List<Tunnel>& tunnels, const std::vector<ListeningTunnel>& running,
                              const Reporter& reporter) {
  ReloadedTunnels next;
  std::vector<bool> taken(running.size());
  next.failure = eachPlan(tunnels, reporter, [&](std::unique_ptr<TunnelPlan> plan, Error unusable) {
    Error err = unusable;
    if (!err) {
      if (auto kept = keptSocket(running, taken, plan->listenAddress)) {
        kept->plan = std::move(plan);
        next.tunnels.push_back(std::move(*kept));
        return Error();
      }
      auto bound = bindListener(plan->listenAddress);
      err = bound.error;
      if (!err) next.tunnels.push_back(ListeningTunnel{std::move(plan), std::move(bound.value)});
    }
    next.refused = next.refused || err;
    return err;
  });
  return next;
}

}  // namespace qm
