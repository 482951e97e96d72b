// The tunnels of a configuration planned one after another and given their listening sockets:
// bound for a start, kept from the running set or bound for a reload.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/report.h"
#include "config/model.h"
#include "tunnel/engine/acceptloop.h"
#include "tunnel/engine/plan.h"

namespace qm {

// What is done with one tunnel's plan, given the error that keeps it from starting (none yet);
// the error that kept it from starting, or none when it started.
using PlanUse = std::function<Error(std::unique_ptr<TunnelPlan> plan, Error unusable)>;

// The tunnels' plans one after another, each handed to `use`. A tunnel that cannot start is
// reported and left out; only an invalid settings string stops the whole start, and a start
// with tunnels of which none started fails too.
std::optional<Failure> eachPlan(const List<Tunnel>& tunnels, const Reporter& reporter, const PlanUse& use);

// Contexts, name look-ups and listening sockets, one tunnel after another, in this thread:
// the workers are forked afterwards and inherit them. "Start successfully." comes first.
Outcome<std::vector<ListeningTunnel>> startTunnels(const List<Tunnel>& tunnels, const Reporter& reporter);

// A reload's tunnels: the plans of the new configuration with their sockets, a duplicate of the
// running one's for an address that runs already, else newly bound. Every tunnel must start:
// one that cannot is reported as a start reports it and fails the whole (the failure, or
// `refused` set). The running set is left as it was.
struct ReloadedTunnels {
  std::vector<ListeningTunnel> tunnels;
  bool refused = false;
  std::optional<Failure> failure;
};
ReloadedTunnels reloadTunnels(const List<Tunnel>& tunnels, const std::vector<ListeningTunnel>& running,
                              const Reporter& reporter);

}  // namespace qm
