// The addresses a dial of a backend tries.
#include "tunnel/upstream/lookup.h"

#include <cstring>

#include "tunnel/upstream/resolver.h"

namespace qm {

net::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> backendEndpoints(const Backend& backend) {
  using Found = Result<std::vector<asio::ip::tcp::endpoint>>;
  if (backend.unusable) co_return Found{{}, Error::fromText("dial tcp " + backend.unusable.text())};
  if (backend.numeric) {
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &backend.numeric->storage, backend.numeric->size);
    endpoint.resize(backend.numeric->size);
    co_return Found{{endpoint}, {}};
  }
  const std::string host = backend.host.empty() ? "localhost" : backend.host;
  auto found = co_await lookupHost(host, backend.port);
  if (found.error) {
    co_return Found{{}, Error::fromText("dial tcp " + backend.address + ": " + found.error.text(), found.error.code())};
  }
  co_return found;
}

}  // namespace qm
