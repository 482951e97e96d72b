// What the metrics show of a tunnel that comes from its plan, taken once when a set of workers
// is made.
#pragma once

#include "tunnel/engine/plan.h"
#include "tunnel/observe/exposition.h"

namespace qm {

// The label, the backends and the leaf certificates of every key pair that loads: the listen
// side's, and the connect side's when it speaks TLS.
TunnelFacts tunnelFacts(const TunnelPlan& plan);

}  // namespace qm
