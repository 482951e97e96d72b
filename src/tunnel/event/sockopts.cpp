// Socket behaviour that operators rely on: no Nagle delay, keep-alive probes, listen backlog.
#include "tunnel/event/sockopts.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace qm {
namespace {

Error setInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::fromErrno(errno, what);
  return {};
}

}  // namespace

Error tuneConnection(int fd) {
  if (auto err = setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY")) return err;
  if (auto err = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE")) return err;
  if (auto err = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds, "setsockopt TCP_KEEPIDLE")) return err;
  return setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds, "setsockopt TCP_KEEPINTVL");
}

Error tuneListener(int fd) {
  if (auto err = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR")) return err;
  return tuneConnection(fd);
}

int listenBacklog() { return INT_MAX; }

}  // namespace qm
