// Fault injection for end-to-end tests: loaded into the real binary with LD_PRELOAD, it makes
// the n-th call of a chosen system or OpenSSL function fail, so that error paths of the engine
// run against real peers. The binary itself carries no test hook.
//
// QM_FAULTS lists the faults, separated by commas: "name=n" or "name=n:ERRNO", for example
// "accept4=1:EMFILE,SSL_new=2". The n-th call (from 1, counted per process; a forked child
// goes on from its parent's count) fails with the given errno (EIO when none is given);
// OpenSSL functions fail by returning null. Names: socket, accept, accept4, connect, fork,
// SSL_new, SSL_CTX_new.
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum Call { kSocket, kAccept, kAccept4, kConnect, kFork, kSslNew, kSslCtxNew, kCalls };
constexpr const char* kNames[kCalls] = {"socket", "accept", "accept4", "connect", "fork", "SSL_new", "SSL_CTX_new"};

struct Errno {
  const char* name;
  int value;
};
constexpr Errno kErrnos[] = {{"EIO", EIO},           {"EMFILE", EMFILE},     {"ENFILE", ENFILE},
                             {"ENOBUFS", ENOBUFS},   {"ENOMEM", ENOMEM},     {"EAGAIN", EAGAIN},
                             {"EPERM", EPERM},       {"EACCES", EACCES},     {"ENETUNREACH", ENETUNREACH},
                             {"ECONNREFUSED", ECONNREFUSED}, {"EADDRNOTAVAIL", EADDRNOTAVAIL}};

struct Fault {
  long nth = 0;  // 0: this function never fails
  int err = EIO;
};

Fault faults[kCalls];
std::atomic<long> calls[kCalls];

int errnoByName(std::string_view name) {
  for (const Errno& e : kErrnos) {
    if (name == e.name) return e.value;
  }
  return EIO;
}

void parseEntry(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = entry.substr(0, eq);
  std::string_view rest = entry.substr(eq + 1);
  int err = EIO;
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    err = errnoByName(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  for (int i = 0; i < kCalls; ++i) {
    if (name == kNames[i]) faults[i] = Fault{std::atol(std::string(rest).c_str()), err};
  }
}

// Runs when the library is loaded, before main of the program it is loaded into.
__attribute__((constructor)) void readFaults() {
  const char* spec = std::getenv("QM_FAULTS");
  if (spec == nullptr) return;
  std::string_view rest = spec;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    parseEntry(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// True when this call is the one to fail; errno is set for it.
bool failsNow(Call call) {
  const long n = ++calls[call];
  if (faults[call].nth == 0 || n != faults[call].nth) return false;
  errno = faults[call].err;
  return true;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  static const auto next = real<int (*)(int, int, int)>("socket");
  return failsNow(kSocket) ? -1 : next(domain, type, protocol);
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
  static const auto next = real<int (*)(int, sockaddr*, socklen_t*)>("accept");
  return failsNow(kAccept) ? -1 : next(fd, addr, len);
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto next = real<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  return failsNow(kAccept4) ? -1 : next(fd, addr, len, flags);
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const auto next = real<int (*)(int, const sockaddr*, socklen_t)>("connect");
  return failsNow(kConnect) ? -1 : next(fd, addr, len);
}

pid_t fork() {
  static const auto next = real<pid_t (*)()>("fork");
  return failsNow(kFork) ? -1 : next();
}

SSL* SSL_new(SSL_CTX* ctx) {
  static const auto next = real<SSL* (*)(SSL_CTX*)>("SSL_new");
  return failsNow(kSslNew) ? nullptr : next(ctx);
}

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  static const auto next = real<SSL_CTX* (*)(const SSL_METHOD*)>("SSL_CTX_new");
  return failsNow(kSslCtxNew) ? nullptr : next(method);
}

}  // extern "C"
