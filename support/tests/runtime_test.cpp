/*
 * Tests Runtime. make_runtime builds a runtime whose worker count and thread names are checked.
 * executor() and make_strand() hand work to its workers, and run_blocking moves a blocking job
 * from a coroutine onto blocking_pool(). Shutting down, by reset or by shutdown(), destroys
 * coroutines still suspended without resuming them, but waits for a blocking job that is already
 * running. Latches order the threads so that each check happens at a known point.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/blocking_pool.hpp"
#include "support/runtime.hpp"
#include "support/tests/runtime_test_helpers.hpp"
#include "support/thread_name.hpp"

namespace support {
namespace {

TEST(Runtime, FourNamedWorkersRunTogether) {
  // The name comes back as "updater-client-", its first 15 characters, since Linux thread names
  // hold at most 15 characters plus the terminating NUL.
  auto runtime = testing::make_runtime({.thread_name = "updater-client-worker"});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->worker_count(), 4u);

  std::latch all_busy(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::string> names;
  // The main thread cannot arrive at all_busy, so it waits on done, which each task counts down
  // after passing all_busy.
  std::latch done(4);
  for (int i = 0; i < 4; ++i) {
    asio::post(runtime->executor(), [&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        names.push_back(current_thread_name());
      }
      all_busy.arrive_and_wait();  // only met when four workers run at once
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(names, std::vector<std::string>(4, "updater-client-"));
}

TEST(Runtime, RefusesToRunWithoutWorkers) {
  // Zero worker threads are rejected as InvalidInput.
  auto runtime = Runtime::create({.worker_threads = 0});
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().kind(), IoErrorKind::InvalidInput);
}

struct Sentinel {
  std::atomic<bool>* destroyed;
  // Its destructor runs only when the coroutine frame is destroyed, whether or not the coroutine
  // was ever resumed.
  ~Sentinel() { *destroyed = true; }
};

asio::awaitable<void> wait_forever(std::latch* waiting, std::atomic<bool>* destroyed,
                                   std::atomic<bool>* resumed) {
  Sentinel sentinel{destroyed};
  // The 24-hour timer keeps the coroutine suspended past shutdown. waiting is counted down just
  // before it suspends.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  waiting->count_down();
  co_await timer.async_wait(asio::use_awaitable);
  *resumed = true;
}

TEST(Runtime, ShutdownAbandonsSuspendedCoroutines) {
  std::latch waiting(1);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> resumed{false};
  auto runtime = testing::make_runtime();
  ASSERT_TRUE(runtime);
  asio::co_spawn(runtime->make_strand(), wait_forever(&waiting, &destroyed, &resumed),
                 asio::detached);
  waiting.wait();
  // Destroying the runtime must destroy the suspended frame, setting destroyed, without resuming
  // it, so resumed stays false.
  runtime.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(resumed);
}

asio::awaitable<void> await_job(BlockingPool* pool, std::latch* started, std::latch* gate,
                                std::atomic<bool>* finished) {
  // The lambda runs on the pool while the coroutine waits, and gate keeps the job running until
  // the test opens it.
  co_await run_blocking(*pool, [=] {
    started->count_down();
    gate->wait();
    *finished = true;
  });
}

TEST(Runtime, ShutdownLetsRunningBlockingJobsFinish) {
  std::latch started(1);
  std::latch gate(1);
  std::atomic<bool> finished{false};
  auto runtime = testing::make_runtime();
  ASSERT_TRUE(runtime);
  asio::co_spawn(runtime->make_strand(),
                 await_job(&runtime->blocking_pool(), &started, &gate, &finished), asio::detached);
  started.wait();

  bool finished_when_shutdown_returned = false;
  // shutdown runs on another thread because it blocks until the running job ends. The main thread
  // opens gate after starting it, and finished is read once shutdown has returned.
  std::thread stopper([&] {
    runtime->shutdown();
    finished_when_shutdown_returned = finished;
  });
  gate.count_down();
  stopper.join();
  EXPECT_TRUE(finished_when_shutdown_returned);
}

}  // namespace
}  // namespace support
