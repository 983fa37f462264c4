/*
 * Tests JoinSet, which runs spawned awaitables on an executor and collects their results.
 * join_next yields each finished task with its spawn index, in the order tasks end, and nullopt
 * once the set is empty. join_all waits for every remaining task and returns values in spawn
 * order. An exception from one task is rethrown by join_all only after the others have ended. The
 * last test spawns onto the multi-worker executor while joining from a strand.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "support/join_set.hpp"
#include "support/tests/runtime_test_helpers.hpp"

namespace support {
namespace {

// Ends after the given number of turns of the executor.
asio::awaitable<int> after_turns(int turns, int value) {
  for (int i = 0; i < turns; ++i) co_await asio::post(asio::use_awaitable);
  co_return value;
}

asio::awaitable<std::vector<std::size_t>> end_order(asio::any_io_executor executor, int tasks) {
  JoinSet<int> set(executor);
  // Task i needs tasks - i turns and yields i * 10. With 5 tasks, task 4 ends after one turn and
  // task 0 after five, and dividing a value by ten recovers its index.
  for (int i = 0; i < tasks; ++i) set.spawn(after_turns(tasks - i, i * 10));
  EXPECT_EQ(set.size(), std::size_t(tasks));
  std::vector<std::size_t> order;
  // The loop stops when join_next returns nullopt, which happens once every task has been joined.
  while (auto joined = co_await set.join_next()) {
    EXPECT_EQ(joined->value, int(joined->index) * 10);
    order.push_back(joined->index);
  }
  EXPECT_EQ(set.size(), 0u);
  co_return order;
}

asio::awaitable<std::vector<int>> all_values(asio::any_io_executor executor, int tasks) {
  JoinSet<int> set(executor);
  for (int i = 0; i < tasks; ++i) set.spawn(after_turns(tasks - i, i * 10));
  co_return co_await set.join_all();
}

TEST(JoinSet, JoinNextFollowsEndOrderJoinAllSpawnOrder) {
  asio::io_context context;
  auto order = asio::co_spawn(context, end_order(context.get_executor(), 5), asio::use_future);
  auto values = asio::co_spawn(context, all_values(context.get_executor(), 5), asio::use_future);
  testing::run_to_end(context);
  // The last spawned needs the fewest turns, so it ends first.
  EXPECT_EQ(order.get(), (std::vector<std::size_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(values.get(), (std::vector<int>{0, 10, 20, 30, 40}));
}

asio::awaitable<void> empty_set(asio::any_io_executor executor) {
  JoinSet<int> set(executor);
  EXPECT_EQ(co_await set.join_next(), std::nullopt);
  EXPECT_TRUE((co_await set.join_all()).empty());
}

TEST(JoinSet, EmptySetEndsAtOnce) {
  asio::io_context context;
  auto done = asio::co_spawn(context, empty_set(context.get_executor()), asio::use_future);
  testing::run_to_end(context);
  done.get();
}

// Task 0 ends after one turn and task 1 throws after one turn. Tasks 2 to 4 need 3 to 5 turns, so
// they are still running when task 1 fails.
asio::awaitable<void> fail_or_count(int index, std::atomic<int>* finished) {
  co_await asio::post(asio::use_awaitable);
  if (index == 1) throw std::runtime_error("task 1 failed");
  for (int i = 0; i < index; ++i) co_await asio::post(asio::use_awaitable);
  ++*finished;
}

asio::awaitable<void> join_failing(asio::any_io_executor executor, std::atomic<int>* finished) {
  JoinSet<void> set(executor);
  for (int i = 0; i < 5; ++i) set.spawn(fail_or_count(i, finished));
  try {
    co_await set.join_all();
    ADD_FAILURE() << "the exception of task 1 was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 1 failed");
    // It surfaced only after every other task had ended.
    EXPECT_EQ(finished->load(), 4);
  }
}

TEST(JoinSet, ExceptionOfATaskSurfacesAfterAllHaveEnded) {
  asio::io_context context;
  std::atomic<int> finished{0};
  auto done =
      asio::co_spawn(context, join_failing(context.get_executor(), &finished), asio::use_future);
  testing::run_to_end(context);
  done.get();
}

asio::awaitable<int> index_after_a_turn(int index) {
  co_await asio::post(asio::use_awaitable);
  co_return index;
}

asio::awaitable<void> many_on_workers(asio::any_io_executor workers) {
  constexpr int kTasks = 200;
  JoinSet<int> set(workers);
  // spawn returns the new task's index, counting from zero in spawn order.
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(set.spawn(index_after_a_turn(i)), std::size_t(i));

  std::vector<bool> taken(kTasks, false);
  // Twenty tasks are taken in whatever order they end on the workers, and taken marks their
  // indices.
  for (int i = 0; i < 20; ++i) {
    auto joined = co_await set.join_next();
    EXPECT_TRUE(joined);
    if (joined) taken[joined->index] = true;
  }
  // join_all leaves out what join_next took and keeps spawn order.
  std::vector<int> expected;
  for (int i = 0; i < kTasks; ++i) {
    if (!taken[i]) expected.push_back(i);
  }
  EXPECT_EQ(co_await set.join_all(), expected);
}

TEST(JoinSet, CollectsTasksRunningOnFourWorkers) {
  auto runtime = testing::make_runtime();
  ASSERT_TRUE(runtime);
  // block_on drives the joining coroutine on a strand, while the joined tasks run on the runtime's
  // general executor.
  testing::block_on(runtime->make_strand(), many_on_workers(runtime->executor()));
}

}  // namespace
}  // namespace support
