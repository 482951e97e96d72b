// Name look-ups of backends with c-ares, driven by the worker's io_context through one epoll
// set per look-up that holds the look-up's sockets and its timer.
#include "tunnel/upstream/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/fd.h"

namespace qm {
namespace {

using asio::ip::tcp;
using Descriptor = asio::posix::basic_stream_descriptor<net::Executor>;

// What a worker's look-ups share. An io_context service, so that it comes into being with the
// first look-up, in the worker process, never in the daemon that forks the workers.
class LookupService : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit LookupService(asio::execution_context& context)
      : service(context), libraryStatus_(ares_library_init(ARES_LIB_INIT_ALL)) {}
  ~LookupService() override {
    if (libraryStatus_ == ARES_SUCCESS) ares_library_cleanup();
  }

  int libraryStatus() const { return libraryStatus_; }
  size_t inFlight = 0;

 private:
  void shutdown() override {}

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

// The reasons Asio gave when getaddrinfo did the look-ups, for the failures glibc reports alike.
std::error_code lookupCode(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
      return asio::error::no_memory;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return asio::error::operation_aborted;
    default:
      return asio::error::no_recovery;
  }
}

// One look-up on a channel of its own, so that ending it drops exactly its queries: c-ares 1.18
// can cancel only every query of a channel at once. The channel's sockets and a timer for its
// time-outs sit in one epoll set, which the worker's context waits on as a single descriptor.
class Lookup {
 public:
  explicit Lookup(const net::Executor& executor) : events_(executor) {}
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
    std::error_code ec;
    events_.assign(epoll.get(), ec);
    if (ec) return ec;
    epoll.release();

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
  Descriptor& events() { return events_; }

  // Hands c-ares what is ready, without waiting, then sets the timer to its next time-out. Goes
  // on while the set reports something: a socket that c-ares read only in part stays ready
  // without waking the context again.
  void process() {
    constexpr int kPasses = 64;  // a guard only; each pass moves a query on
    for (int pass = 0; pass < kPasses && !done_; ++pass) {
      epoll_event ready[8];
      const int count = ::epoll_wait(events_.native_handle(), ready, 8, 0);
      if (count <= 0) break;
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
  }

  std::error_code error() const {
    if (status_ != ARES_SUCCESS) return lookupCode(status_);
    if (found_.empty()) return asio::error::host_not_found;
    return {};
  }
  std::vector<tcp::endpoint> takeEndpoints() { return std::move(found_); }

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
    const int set = static_cast<Lookup*>(data)->events_.native_handle();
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
        tcp::endpoint endpoint;
        const size_t size = node->ai_addrlen;
        if (!node->ai_addr || size > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), node->ai_addr, size);
        endpoint.resize(size);
        self.found_.push_back(endpoint);
      }
    } catch (const std::bad_alloc&) {
      self.status_ = ARES_ENOMEM;  // nothing may be thrown through c-ares
    }
    ares_freeaddrinfo(result);
  }

  Descriptor events_;  // owns the epoll set
  UniqueFd timer_;
  ares_channel channel_ = nullptr;
  bool done_ = false;
  int status_ = ARES_ECANCELLED;
  std::vector<tcp::endpoint> found_;
};

}  // namespace

net::awaitable<Result<std::vector<tcp::endpoint>>> lookupHost(const std::string& host, uint16_t port) {
  using Found = Result<std::vector<tcp::endpoint>>;
  const net::Executor executor = co_await asio::this_coro::executor;
  const std::string what = "lookup " + host;
  auto& service = asio::use_service<LookupService>(executor.context());
  if (service.libraryStatus() != ARES_SUCCESS) co_return Found{{}, Error::fromCode(lookupCode(service.libraryStatus()), what)};
  if (service.inFlight >= kMaxLookupsInFlight) {
    co_return Found{{}, Error::fromText(what + ": Too many look-ups in flight (at most " +
                                            std::to_string(kMaxLookupsInFlight) + " per worker)",
                                        std::make_error_code(std::errc::resource_unavailable_try_again))};
  }
  const InFlight counted(service);
  Lookup lookup(executor);
  if (std::error_code ec = lookup.start(host, port)) co_return Found{{}, Error::fromCode(ec, what)};
  lookup.process();
  while (!lookup.done()) {
    // A cancelled wait ends here; the channel, its queries and its sockets go with `lookup`.
    auto [ec] = co_await lookup.events().async_wait(Descriptor::wait_read, net::useTuple);
    if (ec) co_return Found{{}, Error::fromCode(ec, what)};
    lookup.process();
  }
  if (std::error_code ec = lookup.error()) co_return Found{{}, Error::fromCode(ec, what)};
  co_return Found{lookup.takeEndpoints(), {}};
}

}  // namespace qm
