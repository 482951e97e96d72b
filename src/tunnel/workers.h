// Worker threads, one io_context each, as many as the CPUs this process may run on.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "tunnel/net.h"

namespace qm {

// The CPUs of the process's affinity mask (taskset, cpusets of containers); at least 1.
size_t affinityCpuCount();

class Workers {
 public:
  explicit Workers(size_t count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops the contexts and joins the threads (tests; the daemon ends by exiting).
  ~Workers();

  // Starts the threads; they inherit the caller's signal mask.
  void start();
  size_t size() const { return contexts_.size(); }
  asio::io_context& at(size_t index) { return *contexts_[index % contexts_.size()]; }
  // Where the next listener's accept loop runs: round robin, for the control thread only.
  size_t nextHome() { return nextHome_++ % contexts_.size(); }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  size_t nextHome_ = 0;
};

}  // namespace qm
