#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/asio.hpp"
#include "support/async_completion.hpp"
#include "support/error_chain.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"
#include "support/unique_function.hpp"

namespace support {

struct BlockingPoolOptions {
  std::string thread_name = "blocking";
  // Threads are started on demand, up to this many; further jobs queue.
  std::size_t max_threads = 512;
  // An idle thread ends after this long without a job.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
};

// Threads for work that blocks (file system, package application), kept
// apart from the threads that run coroutines.
class BlockingPool {
 public:
  using Job = UniqueFunction<void()>;

  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. When the pool is shut down, or no thread can be started
  // to run it, the job is destroyed without being run and false is returned.
  bool submit(Job job);

  // Refuses new jobs, destroys the queued ones without running them and waits
  // for the running ones to end. Must not be called from a pool thread.
  void shutdown();

  // Threads currently alive.
  std::size_t thread_count() const;

 private:
  void spawn_thread();
  void work();

  BlockingPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::optional<std::thread> last_exited_;
  std::size_t idle_ = 0;     // waiting threads not yet woken
  std::size_t wakeups_ = 0;  // wake-ups not yet taken by a waiting thread
  bool shut_down_ = false;
};

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
template <class T, class E>
struct IsResult<tl::expected<T, E>> : std::true_type {};

// What run_blocking yields for fn: its own Result, or its value as a
// Result with IoError as the error.
template <class F>
using BlockingResult =
    std::conditional_t<IsResult<std::invoke_result_t<F&>>::value, std::invoke_result_t<F&>,
                       Result<std::invoke_result_t<F&>, IoError>>;

// fn with its arguments, called with them as lvalues.
template <class F, class... Args>
struct BoundCall {
  F fn;
  std::tuple<Args...> args;
  decltype(auto) operator()() { return std::apply(fn, args); }
};

template <class E>
E background_task_failed() {
  IoError error = IoError::custom(IoErrorKind::Other, "background task failed");
  if constexpr (std::same_as<E, IoError>) {
    return error;
  } else if constexpr (std::same_as<E, ErrorChain>) {
    return ErrorChain::from(std::move(error));
  } else {
    static_assert(std::constructible_from<E, IoError>,
                  "the error type must be able to hold an IoError");
    return E(std::move(error));
  }
}

// One call of fn on the pool. When the job is destroyed without having run
// (the pool refused or dropped it) the awaiting side still gets an answer.
template <class F, class Handler>
class BlockingHop {
 public:
  using R = BlockingResult<F>;

  BlockingHop(F fn, Handler handler) : fn_(std::move(fn)), completion_(std::move(handler)) {}
  BlockingHop(BlockingHop&& other) noexcept
      : fn_(std::exchange(other.fn_, std::nullopt)),
        completion_(std::exchange(other.completion_, std::nullopt)) {}
  BlockingHop& operator=(BlockingHop&&) = delete;
  ~BlockingHop() {
    if (completion_) finish(fail(background_task_failed<typename R::error_type>()));
  }

  void operator()() {
    R result = call();
    fn_.reset();
    finish(std::move(result));
  }

 private:
  R call() noexcept {
    try {
      if constexpr (IsResult<std::invoke_result_t<F&>>::value) {
        return std::invoke(*fn_);
      } else if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(*fn_);
        return {};
      } else {
        return R(std::invoke(*fn_));
      }
    } catch (...) {
      return fail(background_task_failed<typename R::error_type>());
    }
  }

  void finish(R result) {
    auto completion = std::exchange(completion_, std::nullopt);
    std::move(*completion).complete(std::move(result));
  }

  std::optional<F> fn_;
  std::optional<PendingCompletion<Handler>> completion_;
};

}  // namespace detail

// Runs fn(args...) on the pool and yields its Result once it has returned;
// the awaiting coroutine holds no thread meanwhile and resumes on its own
// executor. fn returning a plain value (or nothing) yields Result<T, IoError>.
// An exception escaping fn, or a pool that will not run it, yields IoError
// Other "background task failed" as the Result's error.
//
// GCC 12 destroys the captures of a lambda (and the members of a braced
// aggregate) written as a temporary inside a co_await expression twice. Name
// the lambda before awaiting, or pass a function and its arguments:
//   auto job = [path] { return remove(path); };
//   co_await run_blocking(pool, std::move(job));
//   co_await run_blocking(pool, remove, path);
template <class F, class... Args>
requires std::invocable<F&, Args&...>
auto run_blocking(BlockingPool& pool, F fn, Args... args)
    -> asio::awaitable<detail::BlockingResult<detail::BoundCall<F, Args...>>> {
  using Call = detail::BoundCall<F, Args...>;
  using R = detail::BlockingResult<Call>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool](auto handler, Call call) {
        pool.submit(
            detail::BlockingHop<Call, decltype(handler)>(std::move(call), std::move(handler)));
      },
      asio::use_awaitable, Call{std::move(fn), std::tuple<Args...>(std::move(args)...)});
}

}  // namespace support
