// One side of a relayed connection: a non-blocking TCP socket, optionally with OpenSSL on it.
#include "tunnel/relay/stream.h"

#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "tunnel/event/deadlines.h"
#include "tunnel/tls/context.h"

namespace qm {
namespace {

std::error_code errnoCode(int err) { return {err, std::generic_category()}; }

// What a failed TLS call leaves for the data path: its errno when the system refused, else a
// protocol failure. Once the peer's close_notify has come, OpenSSL calls every later failure a
// clean end (SSL_ERROR_ZERO_RETURN), a refused write too. The error queue is emptied so that
// the next connection on this thread starts clean.
std::error_code sslFailure(int sslError, int savedErrno) {
  clearOpensslErrors();
  const bool system = sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN;
  if (system && savedErrno != 0) return errnoCode(savedErrno);
  return std::make_error_code(std::errc::protocol_error);
}

// Whether a failed read met the end of the peer's TCP stream without a close_notify: OpenSSL 3
// reports it as "unexpected eof while reading" (SSL_OP_IGNORE_UNEXPECTED_EOF would make it a
// clean end), 1.1 as a system error without errno.
bool cutShort(int sslError, int savedErrno) {
  const unsigned long err = ERR_peek_error();
  if (sslError == SSL_ERROR_SYSCALL) return savedErrno == 0 && err == 0;
  return sslError == SSL_ERROR_SSL && ERR_GET_LIB(err) == ERR_LIB_SSL &&
         ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// OpenSSL's reads of the socket, watched: a read that returned less than asked, or nothing,
// left the socket empty. The argument is the owning stream's flag.
long noteSocketRead(BIO* bio, int oper, const char*, size_t len, int, long, int ret, size_t* processed) {
  if (oper != (BIO_CB_READ | BIO_CB_RETURN)) return (oper & BIO_CB_RETURN) ? ret : 1;
  *reinterpret_cast<bool*>(BIO_get_callback_arg(bio)) = ret <= 0 || (processed && *processed < len);
  return ret;
}

// Holds the socket's partly filled segments back while a run of records is written: without it
// every record leaves as a packet of its own, and the kernel's cost goes with the packets, not
// the bytes. The last record is pushed when the cork is removed, on every way out.
class Cork {
 public:
  explicit Cork(net::Socket& socket) : socket_(socket) { set(1); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  ~Cork() {
    if (socket_.is_open()) set(0);
  }

 private:
  void set(int on) { ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

  net::Socket& socket_;
};

}  // namespace

// Failures here show at the first read or write, or as a hang-up reported by a re-arming wait.
Stream::Stream(net::Socket socket) : socket_(std::move(socket)), reactor_(net::reactorOf(socket_)) {
  net::ensureNonBlocking(socket_);
  if (net::watchHangup(socket_)) edge_.hungUp = true;  // never trust a short read, then
}

Stream::Stream(net::Socket socket, SslPtr ssl, bool dynamicRecords) : Stream(std::move(socket)) {
  ssl_ = std::move(ssl);
  dynamicRecords_ = dynamicRecords;
  watchReads();
}

Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)),
      reactor_(other.reactor_),
      ssl_(std::move(other.ssl_)),
      drained_(other.drained_),
      edge_(other.edge_),
      dynamicRecords_(other.dynamicRecords_),
      writePending_(other.writePending_),
      endSeen_(other.endSeen_),
      recordsSent_(other.recordsSent_),
      bytesSent_(other.bytesSent_) {
  watchReads();
}

Stream& Stream::operator=(Stream&& other) noexcept {
  socket_ = std::move(other.socket_);
  reactor_ = other.reactor_;
  ssl_ = std::move(other.ssl_);
  drained_ = other.drained_;
  edge_ = other.edge_;
  dynamicRecords_ = other.dynamicRecords_;
  writePending_ = other.writePending_;
  endSeen_ = other.endSeen_;
  recordsSent_ = other.recordsSent_;
  bytesSent_ = other.bytesSent_;
  watchReads();
  return *this;
}

void Stream::watchReads() {
  if (!ssl_) return;
  BIO* bio = SSL_get_rbio(ssl_.get());
  if (!bio) return;
  BIO_set_callback_ex(bio, noteSocketRead);
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(&drained_));
}

Error attachSsl(SSL* ssl, int fd, bool server) {
  if (SSL_set_fd(ssl, fd) != 1) return opensslError("SSL_set_fd");
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // Both copy directions use the one SSL object; a renegotiation in the reading direction
  // would collide with a record that the writing direction has half sent.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_read_ahead(ssl, 1);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return {};
}

net::awaitable<Error> Stream::handshake(std::string_view what) {
  for (;;) {
    errno = 0;
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) break;
    const int savedErrno = errno;
    const int sslError = SSL_get_error(ssl_.get(), rc);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      if (auto [ec] = co_await readyFor(sslError); ec) co_return Error::fromCode(ec, what);
      continue;
    }
    if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0 && ERR_peek_error() == 0) {
      co_return Error::fromErrno(savedErrno, what);
    }
    co_return handshakeError(ssl_.get(), what);
  }
  co_return Error{};
}

ReadResult Stream::readSome(std::span<char> buffer) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        drained_ = static_cast<size_t>(n) < buffer.size();
        return {ReadStatus::data, static_cast<size_t>(n), {}};
      }
      if (n == 0) return {ReadStatus::eof, 0, {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        return {ReadStatus::wouldBlock, 0, {}};
      }
      return {ReadStatus::failed, 0, errnoCode(errno)};
    }
  }
  if (endSeen_ != ReadStatus::data) return {endSeen_, 0, {}};
  // Fill the buffer from the records OpenSSL has read ahead, so that one write carries them.
  size_t total = 0;
  while (total < buffer.size()) {
    size_t n = 0;
    errno = 0;
    if (SSL_read_ex(ssl_.get(), buffer.data() + total, buffer.size() - total, &n) == 1) {
      total += n;
      if (!hasBuffered()) break;
      continue;
    }
    const int savedErrno = errno;
    const int sslError = SSL_get_error(ssl_.get(), 0);
    if (total > 0) {
      // The bytes go out first; the next call meets the same condition again, or the end seen
      // here (after a fatal error OpenSSL need not say again what it was).
      if (sslError == SSL_ERROR_ZERO_RETURN) {
        endSeen_ = ReadStatus::eof;
      } else if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
        if (cutShort(sslError, savedErrno)) endSeen_ = ReadStatus::truncated;
        clearOpensslErrors();
      }
      break;
    }
    switch (sslError) {
      case SSL_ERROR_WANT_READ:
        return {ReadStatus::wouldBlock, 0, {}};
      case SSL_ERROR_WANT_WRITE:
        return {ReadStatus::wantWrite, 0, {}};
      case SSL_ERROR_ZERO_RETURN:
        return {ReadStatus::eof, 0, {}};
      default:
        if (cutShort(sslError, savedErrno)) {
          clearOpensslErrors();
          return {ReadStatus::truncated, 0, {}};
        }
        return {ReadStatus::failed, 0, sslFailure(sslError, savedErrno)};
    }
  }
  return {ReadStatus::data, total, {}};
}

size_t Stream::nextRecordSize() const {
  if (!dynamicRecords_ || bytesSent_ >= kRecordBoostThreshold) return kMaxRecordPayload;
  // Records grow by one segment each, so a new connection's first bytes arrive without
  // waiting for a whole 16 KiB record, and bulk transfers soon reach full records.
  const uint64_t size = kSegmentPayload * (static_cast<uint64_t>(recordsSent_) + 1);
  return static_cast<size_t>(std::min<uint64_t>(size, kMaxRecordPayload));
}

net::awaitable<std::error_code> Stream::writeAll(std::span<const char> data, Deadline* progress) {
  if (!ssl_) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        if (progress) progress->touch();
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errnoCode(errno);
      if (auto [ec] = co_await ready(asio::socket_base::wait_write); ec) co_return ec;
    }
    co_return std::error_code{};
  }
  // The ramp's records are meant to leave one by one; past it, a run of full records is corked.
  std::optional<Cork> cork;
  if (data.size() > kMaxRecordPayload && !(dynamicRecords_ && bytesSent_ < kRecordBoostThreshold)) {
    cork.emplace(socket_);
  }
  while (!data.empty()) {
    // Past the ramp one call may carry several full records; OpenSSL splits them.
    const bool ramping = dynamicRecords_ && bytesSent_ < kRecordBoostThreshold;
    const size_t chunk = ramping ? std::min(data.size(), nextRecordSize()) : data.size();
    size_t written = 0;
    for (;;) {
      errno = 0;
      // With partial writes enabled a success may cover fewer bytes than asked, whole records.
      if (SSL_write_ex(ssl_.get(), data.data(), chunk, &written) == 1) break;
      const int savedErrno = errno;
      const int sslError = SSL_get_error(ssl_.get(), 0);
      if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
        co_return sslFailure(sslError, savedErrno);
      }
      // A full socket sends full segments without the cork, and a corked one would hold back a
      // segment that a window smaller than one does not take, until a window probe.
      cork.reset();
      // The retry must repeat the same call with the same bytes, as OpenSSL requires.
      writePending_ = true;
      if (auto [ec] = co_await readyFor(sslError); ec) co_return ec;
      writePending_ = false;
    }
    if (progress) progress->touch();
    ++recordsSent_;
    bytesSent_ += written;
    data = data.subspan(written);
  }
  co_return std::error_code{};
}

net::awaitable<std::error_code> Stream::shutdownSend() {
  if (ssl_) {
    for (;;) {
      errno = 0;
      const int rc = SSL_shutdown(ssl_.get());
      if (rc >= 0) break;  // close_notify is out; the peer's answer is not awaited
      const int savedErrno = errno;
      const int sslError = SSL_get_error(ssl_.get(), rc);
      if (sslError != SSL_ERROR_WANT_WRITE) co_return sslFailure(sslError, savedErrno);
      if (auto [ec] = co_await ready(asio::socket_base::wait_write); ec) co_return ec;
    }
  }
  if (::shutdown(fd(), SHUT_WR) != 0 && errno != ENOTCONN) co_return errnoCode(errno);
  co_return std::error_code{};
}

void Stream::abort() {
  // Its end is reported once as an edge; every wait after it must see it, so none waits for one.
  drained_ = false;
  ::shutdown(fd(), SHUT_RDWR);
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Stream::endNow() {
  // One try: a close_notify that does not fit in the send buffer now is left out.
  if (ssl_ && !writePending_ && SSL_shutdown(ssl_.get()) < 0) clearOpensslErrors();
  abort();
}

void Stream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace qm
