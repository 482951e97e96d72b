// An outgoing TCP connection on the loop.
#include "tunnel/event/connect.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "tunnel/event/sockopts.h"

namespace qm {

event::Task<std::error_code> connectTo(event::Descriptor& socket, const SocketAddress& address, bool tune) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) co_return std::error_code(errno, std::system_category());
  if (const std::error_code ec = socket.assign(std::move(fd)); ec) co_return ec;
  if (tune) tuneConnection(socket.fd());  // a refused option does not stop the relay
  const event::ConnectResult started = socket.connect(address.get(), address.size);
  if (!started.pending) co_return started.error;
  if (const std::error_code ec = co_await socket.waitWritable(*started.pending); ec) co_return ec;
  co_return socket.connectError();
}

}  // namespace qm
