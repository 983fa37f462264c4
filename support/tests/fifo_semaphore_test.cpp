/*
 * Tests FifoSemaphore, a counting semaphore whose handles are passed by value and share one pool
 * of permits. Waiters receive permits in arrival order, and a released permit goes straight to the
 * oldest waiter rather than back to the pool. close fails pending and later acquires, while
 * permits already held stay valid even after every handle is gone. The tests run either on a
 * single io_context driven by poll and run_to_end, or on the multi-worker runtime from the test
 * helpers.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <latch>
#include <vector>

#include "support/blocking_pool.hpp"
#include "support/fifo_semaphore.hpp"
#include "support/tests/runtime_test_helpers.hpp"

namespace support {
namespace {

// Records its index once the permit is held, then yields one executor turn before the permit is
// dropped at the end of the coroutine. The next waiter therefore runs only after this one has
// released.
asio::awaitable<void> take_in_turn(FifoSemaphore semaphore, std::vector<int>* order, int index) {
  auto permit = co_await semaphore.acquire();
  EXPECT_TRUE(permit);
  order->push_back(index);
  co_await asio::post(asio::use_awaitable);
}

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
  asio::io_context context;
  FifoSemaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(context, take_in_turn(semaphore, &order, i), asio::detached);
  }
  context.poll();  // every waiter is now queued, in spawn order
  ASSERT_TRUE(order.empty());

  // Dropping the held permit hands it to waiter 0 instead of the pool, which is why the count
  // stays at 0 below.
  held.reset();
  // The permit went to the first waiter: a newcomer cannot take it first.
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available_permits(), 0u);

  testing::run_to_end(context);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

constexpr int kPermits = 4;

// These counters are shared by all workers: holders right now, the highest number ever seen at
// once, and how many tasks have obtained a permit.
struct Occupancy {
  std::atomic<int> current{0};
  std::atomic<int> peak{0};
  std::atomic<int> arrivals{0};
};

asio::awaitable<void> hold_permit(FifoSemaphore semaphore, BlockingPool* pool, Occupancy* occupancy,
                                  std::latch* all_holders_meet) {
  auto permit = co_await semaphore.acquire();
  EXPECT_TRUE(permit);
  const int now = ++occupancy->current;
  int peak = occupancy->peak.load();
  // This is a lock-free maximum: a failed compare_exchange_weak reloads peak, so the loop ends
  // once peak is at least now.
  while (now > peak && !occupancy->peak.compare_exchange_weak(peak, now)) {
  }
  // The first holders meet here, proving they held their permits together.
  if (occupancy->arrivals++ < kPermits) {
    // The latch blocks a thread, so the wait runs on the blocking pool and not on a strand. The
    // latch opens only when kPermits holders arrive while still holding their permits.
    co_await run_blocking(*pool, [all_holders_meet] { all_holders_meet->arrive_and_wait(); });
  }
  co_await asio::post(asio::use_awaitable);
  --occupancy->current;
}

TEST(FifoSemaphore, PermitsNeverExceedTheCountAcrossFourWorkers) {
  auto runtime = testing::make_runtime();
  ASSERT_TRUE(runtime);
  FifoSemaphore semaphore(kPermits);
  Occupancy occupancy;
  std::latch all_holders_meet(kPermits);

  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(asio::co_spawn(
        runtime->make_strand(),
        hold_permit(semaphore, &runtime->blocking_pool(), &occupancy, &all_holders_meet),
        asio::use_future));
  }
  for (auto& task : tasks) testing::wait_for(std::move(task));

  // A peak equal to kPermits shows that four holders were inside together and that no fifth ever
  // got in.
  EXPECT_EQ(occupancy.peak.load(), kPermits);
  EXPECT_EQ(semaphore.available_permits(), std::size_t{kPermits});
}

// Whether the acquire failed because the semaphore is closed.
asio::awaitable<bool> refused(FifoSemaphore semaphore) {
  auto permit = co_await semaphore.acquire();
  co_return !permit && permit.error() == SemaphoreClosed{};
}

TEST(FifoSemaphore, CloseFailsWaitersAndLaterAcquiresButKeepsHeldPermits) {
  asio::io_context context;
  std::optional<SemaphorePermit> held;
  std::future<bool> waiting;
  {
    FifoSemaphore semaphore(1);
    held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    waiting = asio::co_spawn(context, refused(semaphore), asio::use_future);
    context.poll();

    semaphore.close();
    testing::run_to_end(context);
    EXPECT_TRUE(waiting.get());

    // run_to_end leaves the io_context stopped, so it must be restarted before it can run the late
    // acquire.
    context.restart();
    auto late = asio::co_spawn(context, refused(semaphore), asio::use_future);
    testing::run_to_end(context);
    EXPECT_TRUE(late.get());
    EXPECT_FALSE(semaphore.try_acquire());
    EXPECT_EQ(SemaphoreClosed{}.display(), "semaphore closed");
  }
  // The permit outlives every handle of its semaphore.
  held->release();
  held.reset();
}

}  // namespace
}  // namespace support
