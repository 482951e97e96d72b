// One side of a relayed connection: a non-blocking TCP socket, optionally with OpenSSL on it.
// OpenSSL reads and writes the descriptor itself; the stream awaits the socket's readiness
// whenever OpenSSL wants it, so no record buffer is held while the connection is idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>

#include "common/error.h"
#include "common/ossl.h"
#include "tunnel/event/net.h"
#include "tunnel/event/readiness.h"

namespace qm {

class Deadline;

// Payload of the first records under dynamic record sizing: one record per TCP segment.
inline constexpr size_t kSegmentPayload = 1200;
// Bytes sent with growing records before full records are written.
inline constexpr uint64_t kRecordBoostThreshold = 128 * 1024;
inline constexpr size_t kMaxRecordPayload = 16 * 1024;

// eof: the end of the peer's stream, on TLS its close_notify; truncated: a TLS peer's TCP stream
// ended without one, which its readers must be able to tell from a finished stream.
enum class ReadStatus : uint8_t { data, wouldBlock, wantWrite, eof, truncated, failed };

struct ReadResult {
  ReadStatus status = ReadStatus::wouldBlock;
  size_t size = 0;
  std::error_code error;
};

// Attaches ssl to the socket descriptor with the modes the engine relies on: record buffers
// released while idle, read-ahead, no renegotiation; server or client role.
Error attachSsl(SSL* ssl, int fd, bool server);

class Stream {
 public:
  // The descriptor is made non-blocking unless Asio knows it is (net::adoptDescriptor), and
  // its peer's hang-up is watched. Until a read or noteRead says otherwise, bytes may be
  // waiting in it unannounced.
  explicit Stream(net::Socket socket);
  // ssl must have been attached to the socket's descriptor with attachSsl.
  Stream(net::Socket socket, SslPtr ssl, bool dynamicRecords);
  // Moved only while none of its waits is pending (they count themselves in the stream).
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;

  bool isTls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_.get(); }
  int fd() { return socket_.native_handle(); }
  net::Socket& socket() { return socket_; }

  // Runs the TLS handshake; a failure carries `what` and OpenSSL's reason.
  net::awaitable<Error> handshake(std::string_view what);

  // Decrypted or raw bytes that OpenSSL already holds, or the end of the peer's stream read
  // with the last of them: no readiness is to be awaited.
  bool hasBuffered() const {
    return ssl_ && (endSeen_ != ReadStatus::data || SSL_has_pending(ssl_.get()) == 1);
  }
  // Readiness of the socket, awaited without a frame of ours. Writability is only awaited
  // after a write would have blocked, readability after the socket was read dry: both then
  // wait for the next edge, with no system call. A read wait after a read that may have left
  // bytes behind (or after abort) completes at once instead, so that the caller reads again.
  net::awaitable<std::tuple<std::error_code>> ready(asio::socket_base::wait_type type) {
    if (type == asio::socket_base::wait_read && !socketDry()) return net::tryAgain(socket_);
    return net::edgeReady(reactor_, socket_, type, edge_);
  }
  // Nothing is left to read without a new edge: no bytes held by OpenSSL, the socket read dry.
  bool readDry() const { return socketDry() && !hasBuffered(); }

  // For readers of the descriptor itself (splice), and for a socket that nothing has read
  // since its registration (true): whether the last read found it empty.
  void noteRead(bool drained) { drained_ = drained; }

  // Never blocks: bytes, end of stream (or a TLS stream cut short), or the readiness the next
  // try needs.
  ReadResult readSome(std::span<char> buffer);
  // Writes everything, awaiting writability as needed; TLS records sized as configured. Each
  // write that moves bytes touches `progress`, when given, so that a slow reader is no idle one.
  net::awaitable<std::error_code> writeAll(std::span<const char> data, Deadline* progress = nullptr);
  // Ends the sending direction: close_notify first on TLS, then a TCP shutdown.
  net::awaitable<std::error_code> shutdownSend();

  // Shuts the socket down both ways, so that every pending and later wait completes at once
  // and every later read or write fails or ends.
  void abort();
  // Ends the stream at once from outside its directions: on TLS a close_notify first, when it
  // can go out without waiting and no record is half written, then abort().
  void endNow();
  void close();

  // Payload size of the next TLS record.
  size_t nextRecordSize() const;

 private:
  net::awaitable<std::tuple<std::error_code>> readyFor(int sslError) {
    return ready(sslError == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write);
  }

  // The socket was read dry, and no end of the peer's stream has been reported that a short
  // read may have stopped in front of. (An incomplete record that OpenSSL holds needs the
  // socket's next bytes: it is no reason not to wait.)
  bool socketDry() const { return drained_ && !edge_.hungUp; }

  // Points OpenSSL's socket reads at drained_, wherever this stream lives now.
  void watchReads();

  net::Socket socket_;
  net::Reactor* reactor_ = nullptr;
  SslPtr ssl_;
  // The last read of the descriptor found it empty (would block, or returned less than asked):
  // every byte since then has raised an edge of its own.
  bool drained_ = false;
  net::EdgeState edge_;
  bool dynamicRecords_ = false;
  bool writePending_ = false;  // a TLS record is half written: OpenSSL awaits writability
  // eof or truncated: the end of the TLS stream, met behind bytes that went out first; a peer
  // may send nothing more (it may await the answer to its close_notify), so it is not awaited.
  ReadStatus endSeen_ = ReadStatus::data;
  uint32_t recordsSent_ = 0;
  uint64_t bytesSent_ = 0;
};

}  // namespace qm
