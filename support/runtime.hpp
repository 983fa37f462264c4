#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace support {

struct RuntimeOptions {
  std::size_t worker_threads = 4;
  // Every thread of the runtime, workers and blocking pool, carries this
  // name (cut to 15 bytes).
  std::string thread_name = "runtime-worker";
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
};

// An io_context run by a fixed number of worker threads for coroutines, and
// a separate blocking pool for work that must not hold a worker.
class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>, IoError> create(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  // A strand of the workers, to run one operation's coroutines in order.
  asio::strand<asio::io_context::executor_type> make_strand() {
    return asio::make_strand(context_);
  }
  BlockingPool& blocking_pool() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Stops the workers: coroutines still in progress are abandoned at their
  // next suspension point, and are destroyed with the io_context. Blocking
  // jobs already running are waited for; queued ones are dropped, so their
  // awaiting coroutines get "background task failed" (and are abandoned too).
  // Must not be called from one of the runtime's threads.
  void shutdown();

 private:
  explicit Runtime(const RuntimeOptions& options);

  // Declared first, destroyed last: whatever is still pending refers to it.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

}  // namespace support
