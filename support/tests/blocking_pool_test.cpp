/*
 * Tests run_blocking and BlockingPool on a runtime. A job's value, its failure or the success of a
 * void job comes back to the awaiting coroutine. An escaping exception becomes "background task
 * failed" in the job's error type: as an IoError itself, inside an ErrorChain, or built into a
 * component's own error from an IoError. Coroutines that are waiting hold no worker. Shutdown
 * waits for the running job and drops the queued one, and idle threads leave.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/blocking_pool.hpp"
#include "support/error_chain.hpp"
#include "support/tests/runtime_test_helpers.hpp"
#include "support/thread_name.hpp"

namespace support {
namespace {

// Every escaped exception and every dropped job is expected to end up as this error.
const IoError kBackgroundTaskFailed = IoError::custom(IoErrorKind::Other, "background task failed");

// An error type of a component that can carry an I/O error.
struct StepError {
  // Built only from an IoError; hop_exceptions expects a throwing job to leave
  // kBackgroundTaskFailed in `io`.
  explicit StepError(IoError e) : io(std::move(e)) {}
  IoError io;
};

std::string join_words(const std::string& a, const std::string& b) { return a + " " + b; }

asio::awaitable<void> hop_results(BlockingPool* pool) {
  // fn may be move-only; it is gone before the coroutine resumes. Named
  // first: see run_blocking.
  auto captured = std::make_shared<int>(5);
  auto job = [owned = std::make_unique<int>(5), captured] { return Result<int, IoError>(*owned); };
  auto value = co_await run_blocking(*pool, std::move(job));
  EXPECT_EQ(value, 5);
  // A count of two would mean the job, with its copy of the pointer, was still alive.
  EXPECT_EQ(captured.use_count(), 1);

  // A plain function and its arguments can be passed as well as a closure.
  auto joined =
      co_await run_blocking(*pool, join_words, std::string("blocking"), std::string("pool"));
  EXPECT_EQ(joined, "blocking pool");

  const IoError missing = IoError::bare(IoErrorKind::NotFound);
  // A failing Result from the job is passed through unchanged and is not replaced by the generic
  // error.
  auto refused = co_await run_blocking(*pool, [&] { return Result<int, IoError>(fail(missing)); });
  EXPECT_EQ(refused, fail(missing));

  // A job that returns a plain value gets it wrapped in Result<..., IoError>, as the static_assert
  // checks.
  auto plain = co_await run_blocking(*pool, [] { return std::string("plain"); });
  static_assert(std::is_same_v<decltype(plain), Result<std::string, IoError>>);
  EXPECT_EQ(plain, "plain");

  bool ran = false;
  // A void job becomes Result<void, IoError>, which is true once the job has run.
  auto nothing = co_await run_blocking(*pool, [&ran] { ran = true; });
  static_assert(std::is_same_v<decltype(nothing), Result<void, IoError>>);
  EXPECT_TRUE(nothing);
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, YieldsTheResultOfFn) {
  auto runtime = testing::make_runtime();
  ASSERT_TRUE(runtime);
  testing::block_on(runtime->make_strand(), hop_results(&runtime->blocking_pool()));
}

asio::awaitable<void> hop_exceptions(BlockingPool* pool) {
  auto io = co_await run_blocking(
      *pool, []() -> Result<int, IoError> { throw std::runtime_error("boom"); });
  EXPECT_EQ(io, fail(kBackgroundTaskFailed));
  if (!io) {
    EXPECT_EQ(io.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(io.error().display(), "background task failed");
  }

  // A thrown value that is not a std::exception ends the same way.
  auto plain = co_await run_blocking(*pool, []() -> int { throw 42; });
  EXPECT_EQ(plain, fail(kBackgroundTaskFailed));

  // With ErrorChain as the error type, the IoError is kept inside the chain and can be found again
  // by its type.
  auto chain = co_await run_blocking(
      *pool, []() -> Result<void, ErrorChain> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(chain);
  if (!chain) {
    EXPECT_EQ(chain.error().display(), "background task failed");
    const IoError* held = chain.error().get<IoError>();
    EXPECT_TRUE(held && *held == kBackgroundTaskFailed);
  }

  auto own = co_await run_blocking(
      *pool, []() -> Result<int, StepError> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(own);
  if (!own) {
    EXPECT_EQ(own.error().io, kBackgroundTaskFailed);
  }
}

TEST(RunBlocking, EscapedExceptionBecomesBackgroundTaskFailed) {
  auto runtime = testing::make_runtime();
  ASSERT_TRUE(runtime);
  testing::block_on(runtime->make_strand(), hop_exceptions(&runtime->blocking_pool()));
}

template <class Strand>
asio::awaitable<void> wait_on_pool(Strand strand, BlockingPool* pool, std::latch* meeting) {
  auto name = co_await run_blocking(*pool, [meeting] {
    meeting->arrive_and_wait();
    return current_thread_name();
  });
  // Pool threads carry the runtime's name cut to 15 bytes, so "rt-test-worker-pool" reads
  // "rt-test-worker-".
  EXPECT_EQ(name, "rt-test-worker-");
  // Back on the awaiting coroutine's own strand.
  EXPECT_TRUE(strand.running_in_this_thread());
}

asio::awaitable<void> count_down(std::latch* meeting) {
  meeting->count_down();
  co_return;
}

TEST(RunBlocking, WaitingHopsHoldNoWorker) {
  constexpr int kHops = 8;  // twice the workers
  auto runtime = testing::make_runtime({.thread_name = "rt-test-worker-pool"});
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->worker_count(), 4u);
  // Met only when all hops wait at once and a worker is still free to run
  // one more coroutine.
  std::latch meeting(kHops + 1);

  std::vector<std::future<void>> hops;
  for (int i = 0; i < kHops; ++i) {
    auto strand = runtime->make_strand();
    // Each hop gets its own strand, so all eight can be waiting on the pool at the same time.
    hops.push_back(asio::co_spawn(strand, wait_on_pool(strand, &runtime->blocking_pool(), &meeting),
                                  asio::use_future));
  }
  // The ninth arrival runs on the plain executor. It can only run if no waiting hop is holding a
  // worker; otherwise the latch never opens and the test hangs.
  auto last = asio::co_spawn(runtime->executor(), count_down(&meeting), asio::use_future);
  testing::wait_for(std::move(last));
  for (auto& hop : hops) testing::wait_for(std::move(hop));
}

asio::awaitable<Result<int, IoError>> hop_that_must_not_run(BlockingPool* pool, bool* ran) {
  co_return co_await run_blocking(*pool, [ran] {
    *ran = true;
    return 1;
  });
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndDropsQueuedOnes) {
  // With a single thread, a second job can only queue behind the first.
  BlockingPool pool({.thread_name = "pool-test", .max_threads = 1});
  asio::io_context context;
  auto keep_running = asio::make_work_guard(context);
  std::thread runner([&context] { context.run(); });

  std::latch started(1);
  std::latch gate(1);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.submit([&] {
    started.count_down();
    gate.wait();
    finished = true;
  }));
  // From here the first job holds the only thread until the gate opens.
  started.wait();

  // Queued behind the running job on the only thread, or refused once the
  // pool is shut down: either way it never runs, and its awaiting
  // coroutine hears "background task failed".
  bool ran = false;
  auto queued = asio::co_spawn(context, hop_that_must_not_run(&pool, &ran), asio::use_future);
  bool finished_when_shutdown_returned = false;
  // shutdown runs on its own thread because it blocks until the gated job ends.
  std::thread stopper([&] {
    pool.shutdown();
    finished_when_shutdown_returned = finished;
  });
  // The queued coroutine gets its answer while the running job is still held at the gate, before
  // shutdown can return.
  EXPECT_EQ(testing::wait_for(std::move(queued)), fail(kBackgroundTaskFailed));
  EXPECT_FALSE(ran);
  gate.count_down();
  stopper.join();
  // The flag was read right after shutdown returned, so true shows that shutdown waited for the
  // running job.
  EXPECT_TRUE(finished_when_shutdown_returned);

  auto dropped = std::make_shared<int>(0);
  EXPECT_FALSE(pool.submit([dropped] { ++*dropped; }));
  EXPECT_EQ(dropped.use_count(), 1);  // the refused job was destroyed
  EXPECT_EQ(*dropped, 0);

  // Releasing the guard lets run() return once the context is idle, so the runner thread can be
  // joined.
  keep_running.reset();
  runner.join();
}

TEST(BlockingPool, IdleThreadsLeaveAndNewOnesTakeLaterJobs) {
  // A keep-alive of zero lets each thread leave as soon as it is idle, so later jobs need new
  // threads.
  BlockingPool pool({.thread_name = "pool-test", .keep_alive = std::chrono::milliseconds(0)});
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    ASSERT_TRUE(pool.submit([&done] { done.count_down(); }));
    done.wait();
  }
  pool.shutdown();
  // After shutdown, no pool thread remains.
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace support
