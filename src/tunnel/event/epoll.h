// The loop's poller on Linux: one epoll set, every descriptor added once, edge-triggered.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/fd.h"
#include "tunnel/event/poller.h"

namespace qm::event {

class EpollPoller final : public Poller {
 public:
  static Result<std::unique_ptr<Poller>> open();
  explicit EpollPoller(UniqueFd set) : set_(std::move(set)) {}

  std::error_code add(int fd, uint64_t cookie) override;
  std::error_code remove(int fd) override;
  Polled wait(std::span<PollEvent> out, std::chrono::nanoseconds timeout) override;

 private:
  UniqueFd set_;
};

}  // namespace qm::event
