// One side of a relayed connection: a non-blocking TCP socket registered on the worker's loop,
// optionally with OpenSSL on it. OpenSSL reads and writes the socket through a BIO of the
// stream's own, which keeps the token of the socket read that found it dry (and of the write it
// did not take whole), so that the stream waits for readiness exactly when OpenSSL wants it and
// no record buffer is held while the connection is idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/ossl.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/task.h"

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
  // wouldBlock: the proof that the socket was read dry, for the wait; data: the same, when
  // the bytes returned were all there was (nothing buffered in OpenSSL either).
  std::optional<event::DryRead> dry;
  // wantWrite: the proof that the socket took less than OpenSSL gave it.
  std::optional<event::Blocked> blocked;
};

// Gives ssl a BIO of the stream layer (no socket yet: the Stream that takes ssl gives it one)
// and the modes the engine relies on: record buffers released while idle, read-ahead, no
// renegotiation; server or client role.
Error attachSsl(SSL* ssl, bool server);

class Stream {
 public:
  // The descriptor must be registered and non-blocking.
  explicit Stream(event::Descriptor socket);
  // ssl must have been prepared with attachSsl.
  Stream(event::Descriptor socket, SslPtr ssl, bool dynamicRecords);
  // Moved only while none of its waits is pending.
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;

  bool isTls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return socket_.fd(); }
  event::Descriptor& socket() { return socket_; }

  // Runs the TLS handshake; a failure carries `what` and OpenSSL's reason.
  event::Task<Error> handshake(std::string_view what);

  // Decrypted or raw bytes that OpenSSL already holds, or the end of the peer's stream read
  // with the last of them: the next read needs no readiness.
  bool hasBuffered() const {
    return ssl_ && (endSeen_ != ReadStatus::data || SSL_has_pending(ssl_.get()) == 1);
  }

  // Readiness of the socket, awaited in the awaiting frame: readability after a read returned
  // `dry`, writability after OpenSSL's read wanted to write (`blocked`).
  event::ReadinessWait readable(event::DryRead dry) { return socket_.waitReadable(dry); }
  event::ReadinessWait writable(event::Blocked blocked) { return socket_.waitWritable(blocked); }

  // Never blocks: bytes, end of stream (or a TLS stream cut short), or the readiness the next
  // try needs, with its token.
  ReadResult readSome(std::span<char> buffer);
  // Writes everything, awaiting writability as needed; TLS records sized as configured. Each
  // write that moves bytes touches `progress`, when given, so that a slow reader is no idle one.
  event::Task<std::error_code> writeAll(std::span<const char> data, Deadline* progress = nullptr);
  // Ends the sending direction: close_notify first on TLS, then a TCP shutdown.
  event::Task<std::error_code> shutdownSend();

  // Shuts the socket down both ways, so that every pending wait completes at once (cancelled)
  // and every later one with the hang-up's event, and every later read or write fails or ends.
  void abort();
  // Ends the stream at once from outside its directions: on TLS a close_notify first, when it
  // can go out without waiting and no record is half written, then abort().
  void endNow();
  void close();

  // Payload size of the next TLS record.
  size_t nextRecordSize() const;

 private:
  friend struct StreamBio;

  // The wait OpenSSL's last failed call asked for; false when it left no token, which only a
  // fault of the BIO could do.
  bool tokenFor(int sslError) const { return sslError == SSL_ERROR_WANT_READ ? dry_.has_value() : blocked_.has_value(); }
  // Its wait, with the token (tokenFor first), which it uses up.
  event::ReadinessWait readyFor(int sslError);
  // Points the SSL's BIO at this stream, wherever it lives now.
  void bindBio();

  event::Descriptor socket_;
  SslPtr ssl_;
  // The tokens of OpenSSL's last socket read that found nothing more, and of its last write
  // that the socket did not take whole.
  std::optional<event::DryRead> dry_;
  std::optional<event::Blocked> blocked_;
  bool dynamicRecords_ = false;
  bool writePending_ = false;  // a TLS record is half written: OpenSSL awaits writability
  bool socketEnded_ = false;   // OpenSSL's read met the end of the TCP stream
  // eof or truncated: the end of the TLS stream, met behind bytes that went out first; a peer
  // may send nothing more (it may await the answer to its close_notify), so it is not awaited.
  ReadStatus endSeen_ = ReadStatus::data;
  uint32_t recordsSent_ = 0;
  uint64_t bytesSent_ = 0;
};

}  // namespace qm
