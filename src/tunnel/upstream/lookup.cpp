// The addresses a dial of a backend tries.
#include "tunnel/upstream/lookup.h"

#include "tunnel/upstream/resolver.h"

namespace qm {

event::Task<Result<std::vector<SocketAddress>>> backendAddresses(const Backend& backend) {
  using Found = Result<std::vector<SocketAddress>>;
  // Tested first: a failed parse leaves port 0 and no numeric address, so the host would otherwise
  // be looked up with port 0.
  if (backend.unusable) co_return Found{{}, Error::fromText("dial tcp " + backend.unusable.text())};
  // Uses up none of the worker's kMaxLookupsInFlight.
  if (backend.numeric) co_return Found{{*backend.numeric}, {}};
  const std::string host = backend.host.empty() ? "localhost" : backend.host;
  auto found = co_await lookupHost(host, backend.port);
  if (found.error) {
    // The look-up's code goes along with the longer text, so a cancelled one still carries
    // operation_canceled.
    co_return Found{{}, Error::fromText("dial tcp " + backend.address + ": " + found.error.text(), found.error.code())};
  }
  co_return found;
}

}  // namespace qm
