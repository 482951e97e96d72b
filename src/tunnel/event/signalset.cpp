// Signals taken on the loop through a signalfd.
#include "tunnel/event/signalset.h"

#include <sys/signalfd.h>

#include <cerrno>

namespace qm::event {

// Collects signals in one set served by a single signalfd, opened at the first add and read by
// next() as ordinary loop input.
std::error_code SignalSet::add(int signal) {
  if (sigaddset(&signals_, signal) != 0) return {errno, std::generic_category()};
  if (descriptor_.isOpen()) {
    // Given the open descriptor, signalfd replaces its mask in place, so its registration with the
    // loop stays as it is.
    if (::signalfd(descriptor_.fd(), &signals_, 0) < 0) return {errno, std::generic_category()};
    return {};
  }
  UniqueFd fd(::signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd.valid()) return {errno, std::generic_category()};
  return descriptor_.assign(std::move(fd));
}

// Reads before it waits, so a signal already pending is returned without suspending; only a dry
// read leads to a wait.
Task<SignalSet::Caught> SignalSet::next() {
  for (;;) {
    signalfd_siginfo info{};
    const ReadResult got = descriptor_.read({reinterpret_cast<char*>(&info), sizeof info});
    if (got.size == sizeof info) co_return Caught{static_cast<int>(info.ssi_signo), {}};
    if (got.error) co_return Caught{0, got.error};
    if (!got.dry) continue;
    if (const std::error_code ec = co_await descriptor_.waitReadable(*got.dry); ec) co_return Caught{0, ec};
  }
}

}  // namespace qm::event
