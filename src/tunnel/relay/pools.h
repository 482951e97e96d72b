// Per-worker pools of copy buffers and splice pipes, held by a connection only while data is
// in flight, so that idle connections own neither.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace qm {

// Bytes read at a time toward a plain socket, and spliced at a time: plain writes larger than
// this cost the kernel more per byte, not less.
inline constexpr size_t kCopyBufferSize = 32 * 1024;
// Bytes read at a time toward TLS: four full records, which leave corked in full segments.
inline constexpr size_t kTlsCopyBufferSize = 64 * 1024;
// One pooled block serves either direction.
inline constexpr size_t kBufferBlockSize = kTlsCopyBufferSize;
static_assert(kBufferBlockSize >= kCopyBufferSize);

class BufferPool {
 public:
  // One block on loan; it goes back to its pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(BufferPool& pool, std::unique_ptr<char[]> block) : pool_(&pool), block_(std::move(block)) {}
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), block_(std::move(other.block_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_) pool_->give(std::move(block_));
    }
    std::span<char> bytes() const { return {block_.get(), kBufferBlockSize}; }

   private:
    BufferPool* pool_ = nullptr;
    std::unique_ptr<char[]> block_;
  };

  // Enough for the bursts of one worker; a longer list would outlive a peak as idle memory.
  explicit BufferPool(size_t keep = 16) : keep_(keep) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Lease take();
  size_t idle() const { return free_.size(); }

 private:
  void give(std::unique_ptr<char[]> block);

  size_t keep_;  // idle blocks kept for reuse; beyond that they are freed
  std::vector<std::unique_ptr<char[]>> free_;
};

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

class PipePool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(PipePool& pool, Pipe pipe) : pool_(&pool), pipe_(std::move(pipe)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), pipe_(std::move(other.pipe_)), discarded_(other.discarded_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && !discarded_) pool_->give(std::move(pipe_));
    }
    int readEnd() const { return pipe_.readEnd.get(); }
    int writeEnd() const { return pipe_.writeEnd.get(); }
    // A pipe that may still hold bytes must not go back to the pool.
    void discard() { discarded_ = true; }

   private:
    PipePool* pool_ = nullptr;
    Pipe pipe_;
    bool discarded_ = false;
  };

  // Each kept pipe holds two descriptors, so few are kept.
  explicit PipePool(size_t keep = 8) : keep_(keep) {}
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // A pipe from the pool or a new non-blocking one; pipe2's error when none can be made.
  Result<Lease> take();
  size_t idle() const { return free_.size(); }

 private:
  void give(Pipe pipe);

  size_t keep_;
  std::vector<Pipe> free_;
};

// The pools of this worker: each worker process is single-threaded and has its own, so no
// locks are taken.
BufferPool& localBufferPool();
PipePool& localPipePool();

}  // namespace qm
