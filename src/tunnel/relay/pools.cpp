// Per-worker pools of copy buffers and splice pipes.
#include "tunnel/relay/pools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

// Reuses the block given back last. Its bytes are uninitialised or left from an earlier lease, so
// read only what was just written.
BufferPool::Lease BufferPool::take() {
  if (free_.empty()) return Lease(*this, std::make_unique_for_overwrite<char[]>(kBufferBlockSize));
  std::unique_ptr<char[]> block = std::move(free_.back());
  free_.pop_back();
  return Lease(*this, std::move(block));
}

void BufferPool::give(std::unique_ptr<char[]> block) {
  // With 16 blocks already idle, a 17th is not stored and is freed as the parameter goes out of
  // scope.
  if (block && free_.size() < keep_) free_.push_back(std::move(block));
}

Result<PipePool::Lease> PipePool::take() {
  if (!free_.empty()) {
    Pipe pipe = std::move(free_.back());
    free_.pop_back();
    return {Lease(*this, std::move(pipe)), {}};
  }
  int fds[2];
  // The flags apply to both ends.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {{}, Error::fromErrno(errno, "pipe2")};
  return {Lease(*this, Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])}), {}};
}

void PipePool::give(Pipe pipe) {
  if (pipe.readEnd.valid() && free_.size() < keep_) free_.push_back(std::move(pipe));
}

BufferPool& localBufferPool() {
  // Built on a thread's first call; leases point back to it, so they must end on that thread,
  // before it exits.
  thread_local BufferPool pool;
  return pool;
}

PipePool& localPipePool() {
  thread_local PipePool pool;
  return pool;
}

}  // namespace qm
