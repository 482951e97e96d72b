// Signals taken on the loop through a signalfd, in place of handlers: the process keeps them
// blocked, and a task awaits the next one as it awaits a socket.
#pragma once

#include <csignal>
#include <system_error>

#include "tunnel/event/descriptor.h"
#include "tunnel/event/task.h"

namespace qm::event {

class SignalSet {
 public:
  explicit SignalSet(Loop& loop) : descriptor_(loop) { sigemptyset(&signals_); }

  // Takes `signal` from now on. It must be blocked in every thread of the process (the daemon
  // and its workers keep theirs blocked), or the kernel delivers it instead.
  std::error_code add(int signal);

  struct Caught {
    int signal = 0;
    std::error_code error;
  };
  // The next signal that came, at once when one came before.
  Task<Caught> next();

 private:
  Descriptor descriptor_;
  sigset_t signals_;
};

}  // namespace qm::event
