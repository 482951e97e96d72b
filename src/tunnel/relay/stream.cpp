// One side of a relayed connection: a non-blocking TCP socket, optionally with OpenSSL on it.
#include "tunnel/relay/stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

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

// Holds the socket's partly filled segments back while a run of records is written: without it
// every record leaves as a packet of its own, and the kernel's cost goes with the packets, not
// the bytes. The last record is pushed when the cork is removed, on every way out.
class Cork {
 public:
  explicit Cork(const event::Descriptor& socket) : socket_(socket) { set(1); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  ~Cork() {
    if (socket_.isOpen()) set(0);
  }

 private:
  void set(int on) { ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

  const event::Descriptor& socket_;
};

// A read that brought no bytes and needs no wait: an end or a failure.
ReadResult noBytes(ReadStatus status, std::error_code error = {}) { return {status, 0, error, std::nullopt, std::nullopt}; }

}  // namespace

// OpenSSL's reads and writes of the socket, through the stream's descriptor: each keeps the
// token its call returned, so that OpenSSL's "want read" waits with the proof of the dry read
// that made it. The BIO's data is the stream, or null before a stream has taken the SSL.
struct StreamBio {
  static int read(BIO* bio, char* into, size_t size, size_t* got) {
    BIO_clear_retry_flags(bio);
    auto* stream = static_cast<Stream*>(BIO_get_data(bio));
    if (!stream) {
      errno = EBADF;
      return 0;
    }
    const event::ReadResult result = stream->socket_.recv({into, size});
    stream->dry_ = result.dry;
    if (result.size > 0) {
      *got = result.size;
      return 1;
    }
    if (result.dry) {
      BIO_set_retry_read(bio);
    } else if (result.error) {
      errno = result.error.value();
    } else {
      errno = 0;
      stream->socketEnded_ = true;
    }
    return 0;
  }

  static int write(BIO* bio, const char* from, size_t size, size_t* put) {
    BIO_clear_retry_flags(bio);
    auto* stream = static_cast<Stream*>(BIO_get_data(bio));
    if (!stream) {
      errno = EBADF;
      return 0;
    }
    const event::WriteResult result = stream->socket_.send({from, size});
    stream->blocked_ = result.blocked;
    if (result.size > 0) {
      *put = result.size;
      return 1;
    }
    if (result.blocked) {
      BIO_set_retry_write(bio);
    } else {
      errno = result.error ? result.error.value() : EPIPE;
    }
    return 0;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      case BIO_CTRL_EOF: {
        const auto* stream = static_cast<const Stream*>(BIO_get_data(bio));
        return stream && stream->socketEnded_ ? 1 : 0;
      }
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once per process and kept for its life.
  static const BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmoor stream");
      if (!m) return m;
      BIO_meth_set_read_ex(m, &StreamBio::read);
      BIO_meth_set_write_ex(m, &StreamBio::write);
      BIO_meth_set_ctrl(m, &StreamBio::control);
      BIO_meth_set_create(m, &StreamBio::create);
      return m;
    }();
    return made;
  }
};

Stream::Stream(event::Descriptor socket) : socket_(std::move(socket)) {}

Stream::Stream(event::Descriptor socket, SslPtr ssl, bool dynamicRecords)
    : socket_(std::move(socket)), ssl_(std::move(ssl)), dynamicRecords_(dynamicRecords) {
  bindBio();
}

Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::move(other.ssl_)),
      dry_(other.dry_),
      blocked_(other.blocked_),
      dynamicRecords_(other.dynamicRecords_),
      writePending_(other.writePending_),
      socketEnded_(other.socketEnded_),
      endSeen_(other.endSeen_),
      recordsSent_(other.recordsSent_),
      bytesSent_(other.bytesSent_) {
  bindBio();
}

Stream& Stream::operator=(Stream&& other) noexcept {
  socket_ = std::move(other.socket_);
  ssl_ = std::move(other.ssl_);
  dry_ = other.dry_;
  blocked_ = other.blocked_;
  dynamicRecords_ = other.dynamicRecords_;
  writePending_ = other.writePending_;
  socketEnded_ = other.socketEnded_;
  endSeen_ = other.endSeen_;
  recordsSent_ = other.recordsSent_;
  bytesSent_ = other.bytesSent_;
  bindBio();
  return *this;
}

void Stream::bindBio() {
  if (!ssl_) return;
  if (BIO* bio = SSL_get_rbio(ssl_.get())) BIO_set_data(bio, this);
}

Error attachSsl(SSL* ssl, bool server) {
  const BIO_METHOD* method = StreamBio::method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return opensslError("BIO_new");
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways; the SSL owns it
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

event::ReadinessWait Stream::readyFor(int sslError) {
  if (sslError == SSL_ERROR_WANT_READ) return socket_.waitReadable(*std::exchange(dry_, std::nullopt));
  return socket_.waitWritable(*std::exchange(blocked_, std::nullopt));
}

event::Task<Error> Stream::handshake(std::string_view what) {
  for (;;) {
    errno = 0;
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) break;
    const int savedErrno = errno;
    const int sslError = SSL_get_error(ssl_.get(), rc);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      if (!tokenFor(sslError)) co_return Error::fromCode(std::make_error_code(std::errc::protocol_error), what);
      if (const std::error_code ec = co_await readyFor(sslError); ec) co_return Error::fromCode(ec, what);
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
    const event::ReadResult got = socket_.recv(buffer);
    if (got.size > 0) return {ReadStatus::data, got.size, {}, got.dry, std::nullopt};
    if (got.dry) return {ReadStatus::wouldBlock, 0, {}, got.dry, std::nullopt};
    if (got.error) return noBytes(ReadStatus::failed, got.error);
    return noBytes(ReadStatus::eof);
  }
  if (endSeen_ != ReadStatus::data) return noBytes(endSeen_);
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
      case SSL_ERROR_WANT_WRITE:
        if (!tokenFor(sslError)) return noBytes(ReadStatus::failed, std::make_error_code(std::errc::protocol_error));
        if (sslError == SSL_ERROR_WANT_READ) {
          return {ReadStatus::wouldBlock, 0, {}, std::exchange(dry_, std::nullopt), std::nullopt};
        }
        return {ReadStatus::wantWrite, 0, {}, std::nullopt, std::exchange(blocked_, std::nullopt)};
      case SSL_ERROR_ZERO_RETURN:
        return noBytes(ReadStatus::eof);
      default:
        if (cutShort(sslError, savedErrno)) {
          clearOpensslErrors();
          return noBytes(ReadStatus::truncated);
        }
        return noBytes(ReadStatus::failed, sslFailure(sslError, savedErrno));
    }
  }
  // Nothing left unannounced: the last socket read found it empty and OpenSSL holds nothing.
  return {ReadStatus::data, total, {}, hasBuffered() ? std::nullopt : dry_, std::nullopt};
}

size_t Stream::nextRecordSize() const {
  if (!dynamicRecords_ || bytesSent_ >= kRecordBoostThreshold) return kMaxRecordPayload;
  // Records grow by one segment each, so a new connection's first bytes arrive without
  // waiting for a whole 16 KiB record, and bulk transfers soon reach full records.
  const uint64_t size = kSegmentPayload * (static_cast<uint64_t>(recordsSent_) + 1);
  return static_cast<size_t>(std::min<uint64_t>(size, kMaxRecordPayload));
}

event::Task<std::error_code> Stream::writeAll(std::span<const char> data, Deadline* progress) {
  if (!ssl_) {
    while (!data.empty()) {
      const event::WriteResult put = socket_.send(data);
      if (put.error) co_return put.error;
      if (put.size > 0) {
        if (progress) progress->touch();
        data = data.subspan(put.size);
      }
      if (put.blocked) {
        if (const std::error_code ec = co_await socket_.waitWritable(*put.blocked); ec) co_return ec;
      }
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
      if (!tokenFor(sslError)) co_return std::make_error_code(std::errc::protocol_error);
      // A full socket sends full segments without the cork, and a corked one would hold back a
      // segment that a window smaller than one does not take, until a window probe.
      cork.reset();
      // The retry must repeat the same call with the same bytes, as OpenSSL requires.
      writePending_ = true;
      if (const std::error_code ec = co_await readyFor(sslError); ec) co_return ec;
      writePending_ = false;
    }
    if (progress) progress->touch();
    ++recordsSent_;
    bytesSent_ += written;
    data = data.subspan(written);
  }
  co_return std::error_code{};
}

event::Task<std::error_code> Stream::shutdownSend() {
  if (ssl_) {
    for (;;) {
      errno = 0;
      const int rc = SSL_shutdown(ssl_.get());
      if (rc >= 0) break;  // close_notify is out; the peer's answer is not awaited
      const int savedErrno = errno;
      const int sslError = SSL_get_error(ssl_.get(), rc);
      if (sslError != SSL_ERROR_WANT_WRITE) co_return sslFailure(sslError, savedErrno);
      if (!tokenFor(sslError)) co_return std::make_error_code(std::errc::protocol_error);
      if (const std::error_code ec = co_await readyFor(sslError); ec) co_return ec;
    }
  }
  if (::shutdown(fd(), SHUT_WR) != 0 && errno != ENOTCONN) co_return errnoCode(errno);
  co_return std::error_code{};
}

void Stream::abort() {
  // The hang-up's event sets both readiness bits, so that no later wait waits for anything.
  ::shutdown(fd(), SHUT_RDWR);
  socket_.cancel();
}

void Stream::endNow() {
  // One try: a close_notify that does not fit in the send buffer now is left out.
  if (ssl_ && !writePending_ && SSL_shutdown(ssl_.get()) < 0) clearOpensslErrors();
  abort();
}

void Stream::close() { socket_.close(); }

}  // namespace qm
