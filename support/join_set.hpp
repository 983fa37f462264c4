#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/asio.hpp"
#include "support/async_completion.hpp"
#include "support/broken_invariant.hpp"
#include "support/unique_function.hpp"

namespace support {

// A set of coroutine tasks started on one executor and awaited together, all
// of them or one at a time in the order they end. Tasks run until they end
// on their own: none is cancelled, also not when the set is destroyed. One
// coroutine at a time may wait on a set.
template <class T>
class JoinSet {
 public:
  // What a task yields; std::monostate for tasks that yield nothing.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct Joined {
    std::size_t index;  // the task's position in spawn order
    Value value;
  };

  explicit JoinSet(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

  // Starts the task; returns its index, counted from 0 in spawn order.
  std::size_t spawn(asio::awaitable<T> task) {
    std::size_t index = 0;
    {
      std::lock_guard lock(state_->mutex);
      index = state_->slots.size();
      state_->slots.emplace_back();
      ++state_->running;
    }
    asio::co_spawn(executor_, run_task(state_, index, std::move(task)), asio::detached);
    return index;
  }

  // Tasks spawned and not yet taken by a join.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->ended.size();
  }

  // The next task to end, in the order they end; empty when none is left.
  // An exception that escaped the task is rethrown here.
  asio::awaitable<std::optional<Joined>> join_next() { return join_next_of(state_); }

  // Waits until every task has ended; their values in spawn order (tasks
  // taken by join_next left out). When tasks threw, the exception of the
  // first of them in spawn order is rethrown, after all have ended.
  asio::awaitable<std::vector<Value>> join_all() { return join_all_of(state_); }

 private:
  using Outcome = std::variant<Value, std::exception_ptr>;

  struct State {
    std::mutex mutex;
    std::vector<std::optional<Outcome>> slots;  // set when ended, reset when taken
    std::deque<std::size_t> ended;              // ended, not yet taken, in end order
    std::size_t running = 0;
    UniqueFunction<void()> waiter;

    void end(std::size_t index, Outcome outcome) {
      UniqueFunction<void()> wake;
      {
        std::lock_guard lock(mutex);
        slots[index] = std::move(outcome);
        ended.push_back(index);
        --running;
        wake = std::move(waiter);
      }
      if (wake) wake();
    }

    bool ready(bool all) const { return running == 0 || (!all && !ended.empty()); }
  };

  // Completes once a task has ended (or every task, with all set).
  static auto wait(std::shared_ptr<State> state, bool all) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [state, all](auto handler) {
          auto completion = PendingCompletion<decltype(handler)>(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (state->ready(all)) {
            lock.unlock();
            std::move(completion).complete();
            return;
          }
          if (state->waiter) {
            broken_invariant("two coroutines wait on one JoinSet");
          }
          state->waiter = [completion = std::move(completion)]() mutable {
            std::move(completion).complete();
          };
        },
        asio::use_awaitable);
  }

  // Runs one task and keeps what it yields, also an exception.
  static asio::awaitable<void> run_task(std::shared_ptr<State> state, std::size_t index,
                                        asio::awaitable<T> task) {
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.emplace(std::monostate{});
      } else {
        outcome.emplace(co_await std::move(task));
      }
    } catch (...) {
      outcome.emplace(std::current_exception());
    }
    state->end(index, std::move(*outcome));
  }

  static Value value_of(Outcome&& outcome) {
    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    return std::move(std::get<Value>(outcome));
  }

  static asio::awaitable<std::optional<Joined>> join_next_of(std::shared_ptr<State> state) {
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (!state->ended.empty()) {
          const std::size_t index = state->ended.front();
          state->ended.pop_front();
          Outcome outcome = std::move(*state->slots[index]);
          state->slots[index].reset();
          lock.unlock();
          co_return Joined{index, value_of(std::move(outcome))};
        }
        if (state->running == 0) co_return std::nullopt;
      }
      co_await wait(state, false);
    }
  }

  static asio::awaitable<std::vector<Value>> join_all_of(std::shared_ptr<State> state) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->running == 0) break;
      }
      co_await wait(state, true);
    }
    std::vector<Outcome> outcomes;
    {
      std::lock_guard lock(state->mutex);
      for (auto& slot : state->slots) {
        if (slot) outcomes.push_back(std::move(*slot));
        slot.reset();
      }
      state->ended.clear();
    }
    for (auto& outcome : outcomes) {
      if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    }
    std::vector<Value> values;
    values.reserve(outcomes.size());
    for (auto& outcome : outcomes) values.push_back(std::move(std::get<Value>(outcome)));
    co_return values;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace support
