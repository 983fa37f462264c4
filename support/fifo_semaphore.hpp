#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "support/asio.hpp"
#include "support/async_completion.hpp"
#include "support/result.hpp"
#include "support/unique_function.hpp"

namespace support {

// The semaphore was closed before a permit could be granted.
struct SemaphoreClosed {
  std::string display() const { return "semaphore closed"; }
  std::string debug() const { return "SemaphoreClosed"; }
  bool operator==(const SemaphoreClosed&) const = default;
};

namespace detail {
struct SemaphoreState;
}

// One permit of a FifoSemaphore, given back when it is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permit back now.
  void release();

 private:
  friend struct detail::SemaphoreState;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state);

  std::shared_ptr<detail::SemaphoreState> state_;
};

// A counting semaphore whose waiters are served first come, first served: a
// permit given back goes to the longest waiter, and no later acquire can take
// it first. Copies share one semaphore. Permits keep it alive, so they may
// outlive every copy.
class FifoSemaphore {
 public:
  using AcquireResult = Result<SemaphorePermit, SemaphoreClosed>;

  explicit FifoSemaphore(std::size_t permits);

  // Waits for a permit. Fails only when the semaphore is closed. A wait
  // cannot be cancelled: it ends with a permit or with the close.
  asio::awaitable<AcquireResult> acquire() const;

  // The same wait for any completion token; the handler runs on its own
  // executor, never inside this call.
  template <class Token>
  auto async_acquire(Token&& token) const {
    return asio::async_initiate<Token, void(AcquireResult)>(
        [state = state_](auto handler) {
          enqueue(state, [completion = PendingCompletion<decltype(handler)>(std::move(handler))](
                             AcquireResult result) mutable {
            std::move(completion).complete(std::move(result));
          });
        },
        token);
  }

  // A permit when one is free and nobody waits; empty otherwise or when closed.
  std::optional<SemaphorePermit> try_acquire() const;

  // Fails every waiting and later acquire; permits already held stay valid.
  void close() const;
  bool is_closed() const;

  std::size_t available_permits() const;

 private:
  using Waiter = UniqueFunction<void(AcquireResult)>;
  static asio::awaitable<AcquireResult> acquire_from(FifoSemaphore self);
  static void enqueue(const std::shared_ptr<detail::SemaphoreState>& state, Waiter waiter);

  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace support
