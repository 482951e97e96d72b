// The supervisor: one loop over the daemon's signals and the metrics endpoint, the generations
// it swaps on a reload and drains on a graceful stop, and the process's end.
#include "tunnel/process/supervisor.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <span>
#include <utility>

#include "common/notify.h"
#include "tunnel/engine/acceptloop.h"
#include "tunnel/process/workers.h"

namespace qm {
namespace {

// The service manager's socket, when one started the process; read once, here.
std::string notifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket ? socket : "";
}

// poll's time-out: whole milliseconds rounded up, so that a wake is never early; -1: none.
int pollTimeout(std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) return -1;
  if (*limit <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
  return static_cast<int>(std::min<int64_t>(millis, INT_MAX));
}

// The microseconds of the monotonic clock, as the service manager reads a reload's start.
std::string reloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
}

}  // namespace

Supervisor::Supervisor(const DaemonSettings& settings, UniqueFd signals, UniqueFd serving, MetricsLedger ledger)
    : settings_(settings),
      reporter_(settings.mono),
      signals_(std::move(signals)),
      serving_(std::move(serving)),
      serviceManager_(notifySocket()),
      ledger_(std::move(ledger)),
      hooks_{[this](const Generation& own) { dropInherited(own); },
             [this](const Generation& set, size_t place) { ledger_.workerEnded(set.live(), place); }} {}

std::optional<Failure> Supervisor::start(std::vector<ListeningTunnel> tunnels, const Config& config,
                                         EndpointChange endpoint) {
  useEndpoint(std::move(endpoint));
  auto first = Generation::start(std::move(tunnels), config, hooks_, reporter_);
  if (first.failure) return first.failure;
  current_ = std::move(first.value);
  drainLimit_ = drainLimit(config);
  notify("READY=1");
  if (serving_.valid()) {
    // A launcher that has gone already makes this fail (no SIGPIPE: ignored); nothing to say.
    [[maybe_unused]] const ssize_t written = ::write(serving_.get(), "1", 1);
    serving_.reset();
  }
  return std::nullopt;
}

void Supervisor::run() {
  for (;;) {
    if (state_ == State::draining && draining_.empty()) exitWithNewline(stopAll());
    dispatch(awaitEvent(nextWake()));
    if (state_ == State::serving) current_->restartDue();
    endOverdue();
  }
}

void Supervisor::dispatch(int received) {
  if (received == SIGCHLD) {
    reapAll();
  } else if (received > 0) {
    if (state_ == State::serving) {
      onServing(received);
    } else {
      onDraining(received);
    }
  }
}

void Supervisor::onServing(int received) {
  if (received == SIGHUP) {
    reload();
  } else if (received == kDrainSignal) {
    beginDrain();
  } else {
    notify("STOPPING=1");
    exitWithNewline(stopAll());
  }
}

// A hangup or a second drain signal changes nothing once draining; a stop signal ends what is left.
void Supervisor::onDraining(int received) {
  if (received != SIGHUP && received != kDrainSignal) exitWithNewline(stopAll());
}

// A worker answers neither the daemon's signals nor the endpoint's clients, and the launcher
// waits for the daemon's word alone.
void Supervisor::dropInherited(const Generation& own) {
  serving_.reset();
  signals_.reset();
  endpoint_.abandon();
  if (current_ && current_.get() != &own) current_->dropSockets();
  for (auto& old : draining_) {
    if (old.get() != &own) old->dropSockets();
  }
}

// A hangup: the configuration read again and, when every part of it can start, served by new
// workers while the old ones drain; else the running one stays as it is.
void Supervisor::reload() {
  notify(reloadingState());
  auto next = qm::reload(settings_.reread, *current_, endpointAddress_, hooks_, reporter_);
  if (next.failure) {
    if (next.failure->format.size() > 0) reporter_.warnFailure(*next.failure);
    reporter_.warn("Failed to reload configuration, the running one is kept.");
  } else {
    useEndpoint(std::move(next.value.endpoint));
    drainLimit_ = next.value.drainLimit;
    // The old workers hold their own copies; closing these lets removed ports refuse once the
    // old workers have closed theirs.
    retire(std::move(current_));
    current_ = std::move(next.value.generation);
    reporter_.success("Configuration reloaded.");
  }
  ledger_.reloaded(!next.failure);
  notify("READY=1");
}

// The endpoint from now on: the same address keeps its socket; clients already taken finish.
void Supervisor::useEndpoint(EndpointChange change) {
  if (change.address == endpointAddress_) return;
  endpointAddress_ = change.address;
  if (change.listener.valid()) {
    endpoint_.listen(std::move(change.listener));
  } else {
    endpoint_.stopListening();
  }
}

// Waits at most `limit` for a supervised signal, serving the endpoint meanwhile; the signal
// taken, or -1 when none came.
int Supervisor::awaitEvent(std::optional<Clock::duration> limit) {
  std::vector<pollfd> fds{{signals_.get(), POLLIN, 0}};
  const auto now = Clock::now();
  endpoint_.watch(fds, now);
  if (const auto due = endpoint_.nextDeadline()) {
    if (!limit || *due - now < *limit) limit = *due - now;
  }
  if (::poll(fds.data(), fds.size(), pollTimeout(limit)) < 0) return -1;
  endpoint_.serve(std::span(fds).subspan(1), Clock::now(), [this] { return renderMetrics(snapshot()); });
  if ((fds[0].revents & POLLIN) == 0) return -1;
  signalfd_siginfo info{};
  const ssize_t n = ::read(signals_.get(), &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : -1;
}

// The sums over every generation that runs, with what ended ones counted.
MetricsSnapshot Supervisor::snapshot() const {
  std::vector<LiveCounters> live;
  if (current_) live.push_back(current_->live());
  for (const auto& old : draining_) live.push_back(old->live());
  return ledger_.snapshot(live);
}

// The serving generation's next restart, the draining ones' drain deadlines.
std::optional<Supervisor::Clock::duration> Supervisor::nextWake() const {
  const auto now = Clock::now();
  std::optional<Clock::duration> wake;
  const auto nearer = [&wake](std::optional<Clock::duration> other) {
    if (other && (!wake || *other < *wake)) wake = other;
  };
  if (current_) nearer(current_->nextWake(now));
  for (const auto& old : draining_) nearer(old->nextWake(now));
  return wake;
}

void Supervisor::retire(std::unique_ptr<Generation> old) {
  old->drain(drainLimit_);
  draining_.push_back(std::move(old));
}

// A graceful stop: every generation drains (the port refuses once the workers have closed
// their copies too), and the process ends once all have ended, a stop signal comes, or the
// drain's time-out has passed.
void Supervisor::beginDrain() {
  notify("STOPPING=1");
  // Its port is free for a successor at once, as the tunnels' are; clients taken finish.
  endpoint_.stopListening();
  retire(std::move(current_));
  // The stop's time-out bounds every generation, also those an earlier reload left without one.
  if (drainLimit_) {
    const auto limit = Clock::now() + *drainLimit_;
    for (auto& old : draining_) old->limitDrain(limit);
  }
  forgetDrained();
  state_ = State::draining;
}

void Supervisor::reapAll() {
  if (current_) {
    if (const std::optional<int> code = current_->reap()) {
      // A worker that ended by itself has reported why: the daemon ends with its code.
      stopAll();
      std::_Exit(*code);
    }
  }
  for (auto& old : draining_) old->reap();
  forgetDrained();
}

void Supervisor::forgetDrained() {
  std::erase_if(draining_, [this](std::unique_ptr<Generation>& old) {
    if (!old->drained()) return false;
    keepFailure(old->stop());
    ledger_.regionEnded(old->live());
    return true;
  });
}

// Draining generations past their time-out: what they still hold is ended.
void Supervisor::endOverdue() {
  const auto now = Clock::now();
  for (auto& old : draining_) keepFailure(old->endOverdue(now));
  forgetDrained();
}

// Whatever still runs is ended; the first failing exit code of a worker, else 0.
int Supervisor::stopAll() {
  if (current_) keepFailure(current_->stop());
  for (auto& old : draining_) keepFailure(old->stop());
  return failed_;
}

void Supervisor::keepFailure(int code) {
  if (failed_ == 0) failed_ = code;
}

void Supervisor::notify(const std::string& state) {
  reporter_.warnIf(notifyServiceManager(serviceManager_, state), "Failed to notify the service manager.");
}

}  // namespace qm
