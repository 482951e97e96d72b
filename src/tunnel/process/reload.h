// A reload: everything a configuration read again asks for, started beside the running
// generation, which it leaves as it was.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/report.h"
#include "config/model.h"
#include "tunnel/process/generation.h"
#include "tunnel/process/runner.h"

namespace qm {

// The metrics endpoint a configuration asks for: its address (empty: none) and, when that is
// not the one served already, its new listening socket.
struct EndpointChange {
  std::string address;
  UniqueFd listener;
};

// The endpoint's "host:port" that the configuration asks for; empty: none.
std::string endpointAddress(const Config& config);

// What a reload that succeeded started; the caller makes it the running one.
struct Reloaded {
  std::unique_ptr<Generation> generation;  // serving already, beside the running one
  EndpointChange endpoint;
  std::optional<std::chrono::steady_clock::duration> drainLimit;  // the new configuration's
};

// Reads the configuration through `reread` and starts what it asks for: plans, listening
// sockets (a duplicate of the running one's for an address that runs already), a changed
// endpoint's socket (`served`: the address served now), blocks and workers. Everything that can
// fail does so before anything of the running generation or the daemon changes. An empty
// failure has been reported already.
Outcome<Reloaded> reload(const ConfigReader& reread, const Generation& running, const std::string& served,
                         const GenerationHooks& hooks, const Reporter& reporter);

}  // namespace qm
