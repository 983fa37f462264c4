/*
 * Runs one io_context on a fixed set of worker threads, next to a blocking pool. A work guard
 * keeps run() from returning while the context is idle. create() checks the options, builds the
 * object and then starts the workers. shutdown() stops the context, joins the workers and then
 * shuts down the pool. It takes effect only once, and the destructor calls it as well.
 */
#include "support/runtime.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "support/broken_invariant.hpp"
#include "support/thread_name.hpp"

namespace support {

namespace {

// An exception that escapes run() is passed to broken_invariant, with its message when it is a
// std::exception.
void run_worker(asio::io_context& context, const std::string& name) {
  set_current_thread_name(name);
  try {
    context.run();
  } catch (const std::exception& error) {
    broken_invariant(std::string("runtime worker stopped by an exception: ") + error.what());
  } catch (...) {
    broken_invariant("runtime worker stopped by an exception");
  }
}

}  // namespace

Runtime::Runtime(const RuntimeOptions& options)
    : context_(static_cast<int>(options.worker_threads)),
      keep_running_(asio::make_work_guard(context_)),
      blocking_(BlockingPoolOptions{options.thread_name, options.max_blocking_threads,
                                    options.blocking_keep_alive}) {}

Result<std::unique_ptr<Runtime>, IoError> Runtime::create(RuntimeOptions options) {
  if (options.worker_threads == 0) {
    return fail(IoError::custom(IoErrorKind::InvalidInput, "a runtime needs a worker thread"));
  }
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  const std::string name = cut_thread_name(options.thread_name);
  try {
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      runtime->workers_.emplace_back(
          [context = &runtime->context_, name] { run_worker(*context, name); });
    }
  } catch (const std::system_error& error) {
    // A thread that fails to start leaves the earlier ones running, so they are stopped and joined
    // before the runtime is dropped.
    runtime->shutdown();
    return fail(IoError::from_os(error.code().value()));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (const auto& worker : workers_) {
    // A worker cannot join itself, so a call from a worker is refused before any thread is
    // stopped.
    if (worker.get_id() == std::this_thread::get_id()) {
      broken_invariant("a runtime was shut down from one of its own workers");
    }
  }
  context_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.shutdown();
  keep_running_.reset();
}

}  // namespace support
