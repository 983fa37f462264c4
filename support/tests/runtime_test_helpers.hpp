#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "support/runtime.hpp"

namespace support::testing {

// Only a guard against a deadlock hanging the whole test run; no test
// depends on how long anything takes.
inline constexpr std::chrono::minutes kHangGuard{2};

[[noreturn]] inline void hang_detected() {
  std::fputs("test task did not finish: deadlock\n", stderr);
  std::abort();
}

inline std::unique_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto runtime = Runtime::create(std::move(options));
  if (!runtime) {
    ADD_FAILURE() << runtime.error().display();
    return nullptr;
  }
  return std::move(*runtime);
}

template <class T>
T wait_for(std::future<T> future) {
  if (future.wait_for(kHangGuard) != std::future_status::ready) hang_detected();
  return future.get();
}

// Runs the task on the executor and waits for its end from this thread.
template <class T, class Executor>
T block_on(const Executor& executor, asio::awaitable<T> task) {
  return wait_for(asio::co_spawn(executor, std::move(task), asio::use_future));
}

// Runs a single-threaded context until it has no work left.
inline void run_to_end(asio::io_context& context) {
  context.run_for(kHangGuard);
  if (!context.stopped()) hang_detected();
}

}  // namespace support::testing
