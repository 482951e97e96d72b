// Notifications to the service manager: one datagram per message on a Unix socket.
#include "common/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/fd.h"

namespace qm {

Error notifyServiceManager(std::string_view socket, std::string_view state) {
  if (socket.empty()) return {};
  const std::string what = "notify socket " + std::string(socket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = socket.front() == '@';
  // An abstract name has no terminating NUL; a path needs room for one.
  if (socket.size() + (abstract ? 0 : 1) > sizeof address.sun_path) return Error::fromText(what + ": name too long");
  if (!abstract && socket.front() != '/') return Error::fromText(what + ": neither an absolute path nor @name");
  std::memcpy(address.sun_path, socket.data(), socket.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::fromErrno(errno, what + ": socket");
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error::fromErrno(errno, "send to " + what);
  return {};
}

}  // namespace qm
