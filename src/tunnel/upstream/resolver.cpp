// Name look-ups of backends with c-ares, driven by the worker's loop through one epoll set per
// look-up that holds the look-up's sockets and its timer.
#include "tunnel/upstream/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "common/fd.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/loop.h"

namespace qm {
namespace {

// What a worker's look-ups share. Made with the first look-up, so in a worker process, never in
// the daemon that forks the workers; each worker is one thread.
class LookupService {
 public:
  LookupService() : libraryStatus_(ares_library_init(ARES_LIB_INIT_ALL)) {}
  LookupService(const LookupService&) = delete;
  LookupService& operator=(const LookupService&) = delete;
  ~LookupService() {
    if (libraryStatus_ == ARES_SUCCESS) ares_library_cleanup();
  }

  static LookupService& local() {
    thread_local LookupService service;
    return service;
  }

  int libraryStatus() const { return libraryStatus_; }
  size_t inFlight = 0;

 private:
  int libraryStatus_;
};

// Counts one look-up in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(LookupService& service) : service_(service) { ++service_.inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { --service_.inFlight; }

 private:
  LookupService& service_;
};

// The reasons getaddrinfo's failures have, for the failures glibc reports alike.
std::error_code lookupCode(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return LookupFailure::hostNotFound;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return LookupFailure::tryAgain;
    case ARES_ENOMEM:
      return std::make_error_code(std::errc::not_enough_memory);
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return std::make_error_code(std::errc::operation_canceled);
    default:
      return LookupFailure::noRecovery;
  }
}

// One look-up on a channel of its own, so that ending it drops exactly its queries: c-ares 1.18
// can cancel only every query of a channel at once. The channel's sockets and a timer for its
// time-outs sit in one epoll set, which the worker's loop waits on as a single descriptor.
class Lookup {
 public:
  explicit Lookup(event::Loop& loop) : events_(loop) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  // Runs the completion callback with ARES_EDESTRUCTION and takes the sockets out of the epoll
  // set, both of which must still exist then.
  ~Lookup() {
    if (channel_) ares_destroy(channel_);
  }

  std::error_code start(const std::string& host, uint16_t port) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) return {errno, std::system_category()};
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_.valid()) return {errno, std::system_category()};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = timer_.get();
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer_.get(), &event) != 0) return {errno, std::system_category()};
    if (const std::error_code ec = events_.assign(std::move(epoll)); ec) return ec;

    ares_options options{};
    options.sock_state_cb = &Lookup::onSocketState;
    options.sock_state_cb_data = this;
    const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return lookupCode(status);
    }
    ares_addrinfo_hints hints{};
    hints.ai_flags = ARES_AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Names in the hosts file complete here and now.
    ares_getaddrinfo(channel_, host.c_str(), std::to_string(port).c_str(), &hints, &Lookup::onDone, this);
    return {};
  }

  bool done() const { return done_; }
  event::Descriptor& events() { return events_; }

  // Hands c-ares what is ready, without waiting, then sets the timer to its next time-out. Goes
  // on until the set reports nothing, which is the dry read its wait needs: a socket that c-ares
  // read only in part stays in the set's ready list without a new event for the loop. Nothing
  // (no token) when the look-up is done or its guard ended the passes; an error of the set.
  std::optional<event::DryRead> process(std::error_code& failed) {
    constexpr int kPasses = 64;  // a guard only; each pass moves a query on
    std::optional<event::DryRead> dry;
    for (int pass = 0; pass < kPasses && !done_; ++pass) {
      epoll_event ready[8];
      const event::ReadResult got = events_.readEvents(ready);
      if (got.error) {
        failed = got.error;
        return std::nullopt;
      }
      if (got.dry) {
        dry = got.dry;
        break;
      }
      const int count = static_cast<int>(got.size);
      for (int i = 0; i < count && !done_; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == timer_.get()) {
          uint64_t expiries = 0;
          [[maybe_unused]] const ssize_t n = ::read(fd, &expiries, sizeof expiries);
          ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
          continue;
        }
        const bool readable = ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR);
        const bool writable = ready[i].events & EPOLLOUT;
        ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
      }
    }
    if (!done_) armTimer();
    return dry;
  }

  std::error_code error() const {
    if (status_ != ARES_SUCCESS) return lookupCode(status_);
    if (found_.empty()) return LookupFailure::hostNotFound;
    return {};
  }
  std::vector<SocketAddress> takeAddresses() { return std::move(found_); }

 private:
  void armTimer() {
    timeval buffer{};
    const timeval* due = ares_timeout(channel_, nullptr, &buffer);
    itimerspec spec{};  // all zero: disarmed
    if (due) {
      spec.it_value.tv_sec = due->tv_sec;
      spec.it_value.tv_nsec = due->tv_usec * 1000;
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // due now
    }
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
  }

  // Keeps the epoll set in step with the sockets c-ares wants to hear from. A socket that could
  // not be added is never reported ready; the query then ends at its time-out.
  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    const int set = static_cast<Lookup*>(data)->events_.fd();
    if (!readable && !writable) {
      ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
      return;
    }
    epoll_event event{};
    event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    event.data.fd = fd;
    if (::epoll_ctl(set, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
      ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
    }
  }

  static void onDone(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& self = *static_cast<Lookup*>(arg);
    self.done_ = true;
    self.status_ = status;
    if (!result) return;
    try {
      for (const ares_addrinfo_node* node = result->nodes; status == ARES_SUCCESS && node; node = node->ai_next) {
        SocketAddress address;
        const size_t size = node->ai_addrlen;
        if (!node->ai_addr || size > sizeof address.storage) continue;
        std::memcpy(&address.storage, node->ai_addr, size);
        address.size = static_cast<socklen_t>(size);
        self.found_.push_back(address);
      }
    } catch (const std::bad_alloc&) {
      self.status_ = ARES_ENOMEM;  // nothing may be thrown through c-ares
    }
    ares_freeaddrinfo(result);
  }

  event::Descriptor events_;  // owns the epoll set
  UniqueFd timer_;
  ares_channel channel_ = nullptr;
  bool done_ = false;
  int status_ = ARES_ECANCELLED;
  std::vector<SocketAddress> found_;
};

}  // namespace

event::Task<Result<std::vector<SocketAddress>>> lookupHost(const std::string& host, uint16_t port) {
  using Found = Result<std::vector<SocketAddress>>;
  event::Loop& loop = co_await event::thisLoop();
  const std::string what = "lookup " + host;
  LookupService& service = LookupService::local();
  if (service.libraryStatus() != ARES_SUCCESS) co_return Found{{}, Error::fromCode(lookupCode(service.libraryStatus()), what)};
  if (service.inFlight >= kMaxLookupsInFlight) {
    co_return Found{{}, Error::fromText(what + ": Too many look-ups in flight (at most " +
                                            std::to_string(kMaxLookupsInFlight) + " per worker)",
                                        std::make_error_code(std::errc::resource_unavailable_try_again))};
  }
  const InFlight counted(service);
  Lookup lookup(loop);
  if (std::error_code ec = lookup.start(host, port)) co_return Found{{}, Error::fromCode(ec, what)};
  std::error_code failed;
  std::optional<event::DryRead> dry = lookup.process(failed);
  while (!lookup.done() && !failed) {
    // A cancelled wait ends here; the channel, its queries and its sockets go with `lookup`.
    if (dry) {
      if (const std::error_code ec = co_await lookup.events().waitReadable(*dry); ec) co_return Found{{}, Error::fromCode(ec, what)};
    } else {
      // The passes' guard ended them with the set still busy: the others go first.
      co_await loop.yield();
      const bool stop = co_await event::cancelled();
      if (stop) co_return Found{{}, Error::fromCode(std::make_error_code(std::errc::operation_canceled), what)};
    }
    dry = lookup.process(failed);
  }
  if (failed) co_return Found{{}, Error::fromCode(failed, what)};
  if (std::error_code ec = lookup.error()) co_return Found{{}, Error::fromCode(ec, what)};
  co_return Found{lookup.takeAddresses(), {}};
}

}  // namespace qm
